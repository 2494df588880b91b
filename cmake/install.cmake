# What `cmake --install <build> --prefix P` puts under P: the program, its
# application menu entry, its icon in the hicolor theme, the manual page and
# an example configuration. Every destination is relative to the prefix.
include(GNUInstallDirs)

if(TARGET larkspire)
  install(TARGETS larkspire RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(larkspire_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(larkspire_icons ${PROJECT_SOURCE_DIR}/resources/icons)

install(FILES ${larkspire_packaging}/larkspire.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The theme's sizes; the tray icon is drawn from the same renderings.
foreach(size 16 32 48 128 256)
  install(FILES ${larkspire_icons}/larkspire_${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME larkspire.png)
endforeach()
install(FILES ${larkspire_icons}/larkspire.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

install(FILES ${PROJECT_SOURCE_DIR}/docs/larkspire.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${larkspire_packaging}/larkspire.ini
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
