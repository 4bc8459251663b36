# cmake --install: the console and the simulator in bin/, the desktop entry and the icons in share/.
# cpack -G DEB: a Debian package that depends on the Qt runtime and the CJK font.
include(GNUInstallDirs)

install(TARGETS tiltcal RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tiltcal-sensor-sim)
  install(TARGETS tiltcal-sensor-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/app/tiltcal.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 32 48)
  install(FILES ${PROJECT_SOURCE_DIR}/src/console/icons/tiltcal-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME tiltcal.png)
endforeach()

set(CPACK_PACKAGE_NAME tiltcal)
set(CPACK_PACKAGE_VENDOR "tiltcal")
set(CPACK_PACKAGE_CONTACT "tiltcal maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Production-floor console for dual-axis tilt sensors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The libraries the binaries link (the Qt runtime with the versions this build needs, the C and
# C++ runtime) come from dpkg-shlibdeps; added by hand: the platform plugins Qt loads at run time
# (xcb, offscreen) and the CJK font the window's texts are drawn in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-arphic-uming")
include(CPack)
