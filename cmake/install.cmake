# The installed layout. The whole program lives in one folder, so that an update
# can replace it in one step; bin/ only points into it.
#
#   lib/orvane-desktop/orvane-desktop    the executable
#   lib/orvane-desktop/app/              the built-in app content
#   lib/orvane-desktop/webext/           the web-process extension, alone in it
#   lib/orvane-desktop/shell.json        its configuration
#   lib/orvane-desktop/version           the version an update compares against
#   lib/orvane-desktop/gstreamer/        the media source for orvane:// addresses
#   bin/orvane-desktop -> ../lib/orvane-desktop/orvane-desktop
#   share/applications, share/metainfo, share/icons/hicolor: the desktop's entry
set(ORVANE_PROGRAM_DIR lib/orvane-desktop)

install(TARGETS orvane-desktop DESTINATION ${ORVANE_PROGRAM_DIR})
install(TARGETS orvane_webext LIBRARY DESTINATION ${ORVANE_PROGRAM_DIR}/webext)
install(TARGETS gstorvanecontent LIBRARY DESTINATION ${ORVANE_PROGRAM_DIR}/gstreamer)
install(DIRECTORY demo/app DESTINATION ${ORVANE_PROGRAM_DIR})
install(FILES demo/shell.json DESTINATION ${ORVANE_PROGRAM_DIR})
file(WRITE ${CMAKE_BINARY_DIR}/install/version "${ORVANE_VERSION}\n")
install(FILES ${CMAKE_BINARY_DIR}/install/version DESTINATION ${ORVANE_PROGRAM_DIR})
file(CREATE_LINK ../${ORVANE_PROGRAM_DIR}/orvane-desktop ${CMAKE_BINARY_DIR}/install/orvane-desktop SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/install/orvane-desktop DESTINATION bin)

install(FILES packaging/${ORVANE_APP_ID}.desktop DESTINATION share/applications)
configure_file(packaging/${ORVANE_APP_ID}.metainfo.xml ${CMAKE_BINARY_DIR}/install/${ORVANE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/${ORVANE_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES packaging/icons/${ORVANE_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps)
foreach(size 48 128 256)
  install(FILES packaging/icons/${ORVANE_APP_ID}-${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME ${ORVANE_APP_ID}.png)
endforeach()
# What Debian asks of every package's documentation folder.
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/install/changelog @ONLY)
execute_process(COMMAND gzip -n -9 -c ${CMAKE_BINARY_DIR}/install/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/install/changelog.gz)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/install/changelog.gz DESTINATION share/doc/orvane-desktop)
# DXF drawings are image/vnd.dxf in Debian's shared-mime-info: nothing to add.

# cpack -G DEB
set(CPACK_PACKAGE_NAME orvane-desktop)
set(CPACK_PACKAGE_VERSION ${ORVANE_VERSION})
set(CPACK_PACKAGE_VENDOR Orvane)
set(CPACK_PACKAGE_CONTACT "Orvane <desktop@orvane.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${ORVANE_PRODUCT_NAME}, the Orvane drawing app, on the desktop")
set(CPACK_PACKAGE_DESCRIPTION "Runs the ${ORVANE_PRODUCT_NAME} web app in a desktop window, opens DXF\n drawings from the file manager and installs signed updates.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://orvane.com)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the program loads only when first needed, which dpkg-shlibdeps cannot see.
list(JOIN ORVANE_LAZY_PACKAGES ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# Without them WebKit's web processes run unsandboxed (the shell says so).
# Spell checking needs a dictionary for the person's language; English when none other is installed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bubblewrap, xdg-dbus-proxy, hunspell-en-us | hunspell-dictionary")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
