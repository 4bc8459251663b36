# SPDX-License-Identifier: MIT
# cmake --install: the console and tiltcal-records with the line server's plugin, the desktop
# entry, icons, AppStream metadata, manual pages and Debian documentation (component "console"),
# the simulator with its manual page (component "sim"), and the line's page with its systemd
# unit (component "line"). cpack (preset "package"): one Debian package per component, tiltcal,
# tiltcal-sensor-sim and tiltcal-line, so that a production station installs no simulator. The
# data files are in packaging/ (packaging/README.md).
include(GNUInstallDirs)

option(TILTCAL_MAN_PAGES "Make the manual pages from the programs' --help (needs help2man)" OFF)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_icons ${PROJECT_SOURCE_DIR}/src/console/icons)

# --- console ------------------------------------------------------------------------------------
install(TARGETS tiltcal RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT console)
if(TARGET tiltcal-records)
  install(TARGETS tiltcal-records RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT console)
endif()
# The line server's plugin, loaded on demand from ../lib/tiltcal/plugins beside bin/
# (src/line_server): lib/, not the multiarch folder, as the programs find it relative to
# themselves. Two folders below lib/: CPack writes ldconfig maintainer scripts for every shared
# object in lib/ or one folder below it, whatever its SONAME (this module has none), and
# ldconfig has nothing to do for a module that only dlopen opens, by its path.
if(TARGET tiltcal-line-server)
  if(WIN32)
    install(TARGETS tiltcal-line-server LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT console)
  else()
    install(TARGETS tiltcal-line-server LIBRARY DESTINATION lib/tiltcal/plugins
            COMPONENT console)
  endif()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/app/tiltcal.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT console)
install(FILES ${_pkg}/org.example.tiltcal.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT console)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${_icons}/tiltcal-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME tiltcal.png COMPONENT console)
endforeach()
install(FILES ${_icons}/tiltcal.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT console)

# --- simulator ----------------------------------------------------------------------------------
if(TARGET tiltcal-sensor-sim)
  install(TARGETS tiltcal-sensor-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
endif()

# --- the line's page ----------------------------------------------------------------------------
if(TARGET tiltcal-line)
  install(TARGETS tiltcal-line RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT line)
  install(FILES ${_pkg}/tiltcal-line.service DESTINATION lib/systemd/system COMPONENT line)
endif()

# --- documentation of both packages: copyright, changelog, manual pages -------------------------
# Debian wants each package's copyright and changelog in its own /usr/share/doc/<package>, the
# changelog and the manual pages compressed with gzip -9n (no name, no time stamp: the same
# input gives the same bytes).
find_program(TILTCAL_GZIP gzip)
set(_docs ${CMAKE_BINARY_DIR}/packaging)
set(_doc_outputs)
if(TILTCAL_GZIP)
  add_custom_command(
    OUTPUT ${_docs}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_docs}
    COMMAND ${TILTCAL_GZIP} -9nc ${_pkg}/changelog > ${_docs}/changelog.gz
    DEPENDS ${_pkg}/changelog
    VERBATIM)
  list(APPEND _doc_outputs ${_docs}/changelog.gz)
endif()

set(_man_console "production-floor console for dual-axis tilt sensors")
set(_man_sim "simulated dual-axis tilt sensor on a pseudo-terminal")
set(_man_records "find, export and check the records of a tilt-sensor station")
set(_man_line "the line server's stations and records in a browser")
if(TILTCAL_MAN_PAGES)
  find_program(TILTCAL_HELP2MAN help2man REQUIRED)
  if(NOT TILTCAL_GZIP)
    message(FATAL_ERROR "TILTCAL_MAN_PAGES needs gzip")
  endif()
  set(_man_programs tiltcal)
  if(TARGET tiltcal-sensor-sim)
    list(APPEND _man_programs tiltcal-sensor-sim)
  endif()
  if(TARGET tiltcal-records)
    list(APPEND _man_programs tiltcal-records)
  endif()
  if(TARGET tiltcal-line)
    list(APPEND _man_programs tiltcal-line)
  endif()
  foreach(program IN LISTS _man_programs)
    if(program STREQUAL "tiltcal")
      set(_name "${_man_console}")
    elseif(program STREQUAL "tiltcal-records")
      set(_name "${_man_records}")
    elseif(program STREQUAL "tiltcal-line")
      set(_name "${_man_line}")
    else()
      set(_name "${_man_sim}")
    endif()
    # help2man reads the option table from the program's own --help, so the page cannot drift
    # from the program; the sections --help has no room for (environment, files, messages) come
    # from packaging/man/<program>.h2m. The help is Chinese: help2man must read it as UTF-8.
    add_custom_command(
      OUTPUT ${_docs}/${program}.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_docs}
      COMMAND ${TILTCAL_HELP2MAN} --locale=C.UTF-8 --no-info --no-discard-stderr
              --version-string=${PROJECT_VERSION} --name=${_name}
              --include=${_pkg}/man/${program}.h2m --output=${_docs}/${program}.1
              $<TARGET_FILE:${program}>
      COMMAND ${TILTCAL_GZIP} -9nf ${_docs}/${program}.1
      DEPENDS ${program} ${_pkg}/man/${program}.h2m
      VERBATIM)
    list(APPEND _doc_outputs ${_docs}/${program}.1.gz)
  endforeach()
endif()
add_custom_target(tiltcal_docs ALL DEPENDS ${_doc_outputs})

foreach(component console sim line)
  if(component STREQUAL "console")
    set(_package tiltcal)
  elseif(component STREQUAL "line")
    set(_package tiltcal-line)
    if(NOT TARGET tiltcal-line)
      continue()
    endif()
  else()
    set(_package tiltcal-sensor-sim)
    if(NOT TARGET tiltcal-sensor-sim)
      continue()
    endif()
  endif()
  install(FILES ${_pkg}/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package} COMPONENT ${component})
  if(TILTCAL_GZIP)
    install(FILES ${_docs}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package} COMPONENT ${component})
  endif()
  if(TILTCAL_MAN_PAGES)
    install(FILES ${_docs}/${_package}.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
    if(component STREQUAL "console" AND TARGET tiltcal-records)
      install(FILES ${_docs}/tiltcal-records.1.gz
              DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT console)
    endif()
  endif()
endforeach()

# --- Debian packages ----------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME tiltcal)
set(CPACK_PACKAGE_VENDOR "The tiltcal developers")
# A placeholder address (example.org) until the project has one of its own; the station guide
# (docs/station-guide.md) says so.
set(CPACK_PACKAGE_CONTACT "The tiltcal developers <tiltcal@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL console)
if(TARGET tiltcal-sensor-sim)
  list(APPEND CPACK_COMPONENTS_ALL sim)
endif()
if(TARGET tiltcal-line)
  list(APPEND CPACK_COMPONENTS_ALL line)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tiltcal)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME tiltcal)
set(CPACK_DEBIAN_SIM_PACKAGE_NAME tiltcal-sensor-sim)
set(CPACK_DEBIAN_LINE_PACKAGE_NAME tiltcal-line)
set(CPACK_DEBIAN_LINE_PACKAGE_SECTION web)
# Each description's first line is the package's summary, the rest the text the station engineer
# reads in apt show.
file(READ ${_pkg}/tiltcal.description CPACK_DEBIAN_CONSOLE_DESCRIPTION)
file(READ ${_pkg}/tiltcal-sensor-sim.description CPACK_DEBIAN_SIM_DESCRIPTION)
file(READ ${_pkg}/tiltcal-line.description CPACK_DEBIAN_LINE_DESCRIPTION)

# Binaries stripped: the debug information stays out of the packages. The unstripped binaries
# with the same build ID remain in the build tree (<build dir>/bin) for a debugger. (CPack's
# own -dbgsym packages are not used: CMake 3.25 writes their md5sums with build-tree paths.)
set(CPACK_STRIP_FILES ON)

# The libraries the binaries link (libsqlite3-0 for tiltcal-records and the console's station
# database, libpq5 for the line server's plugin, which the programs map only with a server;
# the Qt modules with the versions this build needs, the C and C++ runtime) come from
# dpkg-shlibdeps, so a new Qt module is a new dependency without an edit here. libpq5 stays in
# Depends, not Recommends: the plugin is a file of this package and must load wherever it is
# installed, including on a station that gets [records] server= by an edit of its settings
# long after apt ran, or whose image installs no Recommends. packaging/cpack_project.cmake stops
# the build when dpkg-shlibdeps is missing, and packaging/check_depends.cmake when a package came
# out without the computed dependencies.
# Added by hand: what the console loads at run time without linking it, the platform plugins
# (xcb, offscreen), Qt's own Chinese texts (qtbase_zh_CN) and the CJK font the window's texts
# are drawn in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS
    "qt6-qpa-plugins, qt6-translations-l10n, fonts-arphic-uming, fonts-liberation")
# The line's page serves Chart.js from Debian's package, read at run time.
set(CPACK_DEBIAN_LINE_PACKAGE_DEPENDS "libjs-chart.js")
set(CPACK_PROJECT_CONFIG_FILE ${_pkg}/cpack_project.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${_pkg}/check_depends.cmake)
include(CPack)
