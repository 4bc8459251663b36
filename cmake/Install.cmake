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
  install(FILES ${PROJECT_SOURCE_DIR}/app/icons/tiltcal-${size}.png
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
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6core6 (>= 6.2), libqt6gui6 (>= 6.2), libqt6widgets6 (>= 6.2), libqt6serialport6 (>= 6.2), qt6-qpa-plugins, fonts-arphic-uming")
include(CPack)
