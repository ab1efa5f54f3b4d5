# Installing on Linux: the programs, the window program's library beside them
# in a folder of its own, the desktop entry, the icon and the AppStream
# metadata; `cpack -G DEB` turns the same layout into the package `tossly`.
include(GNUInstallDirs)

set(TOSSLY_APP_ID "org.tossly.Tossly")
# The date of this version's release, for the AppStream metadata.
set(TOSSLY_RELEASE_DATE "2026-12-16")
# `libapp.so` is ours alone: a folder of its own keeps it out of the system's library path.
set(TOSSLY_PRIVATE_LIBDIR "lib/tossly")
set(tossly_packaging_dir "${PROJECT_SOURCE_DIR}/packaging/linux")

install(TARGETS tossly RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

if(TOSSLY_DESKTOP AND UNIX AND NOT APPLE)
  set_target_properties(zephyn_client PROPERTIES INSTALL_RPATH "$ORIGIN/../${TOSSLY_PRIVATE_LIBDIR}")
  install(TARGETS zephyn_client RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(TARGETS app LIBRARY DESTINATION "${TOSSLY_PRIVATE_LIBDIR}")
  # The name the desktop entry starts; the program itself keeps its own.
  install(CODE "file(CREATE_LINK zephyn_client
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tossly-desktop\" SYMBOLIC)")

  install(FILES "${tossly_packaging_dir}/${TOSSLY_APP_ID}.desktop"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  install(FILES "${PROJECT_SOURCE_DIR}/src/res/svg/app_icon.svg"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" RENAME "${TOSSLY_APP_ID}.svg")
  configure_file("${tossly_packaging_dir}/${TOSSLY_APP_ID}.metainfo.xml.in"
    "${CMAKE_BINARY_DIR}/packaging/${TOSSLY_APP_ID}.metainfo.xml" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/packaging/${TOSSLY_APP_ID}.metainfo.xml"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
endif()

# The Debian package.
set(CPACK_PACKAGE_NAME "tossly")
set(CPACK_PACKAGE_VENDOR "The Tossly developers")
set(CPACK_PACKAGE_CONTACT "The Tossly developers <tossly@localhost>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Send files and texts to devices on the local network")
set(CPACK_PACKAGE_DESCRIPTION
  "Tossly finds the other devices on the local network by itself and sends them files, folders and texts directly, without a server in between. It comes as a desktop program (tossly-desktop) and a command line (tossly).")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${TOSSLY_BUILD_NUMBER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The shared libraries the programs link, found by dpkg-shlibdeps; our own
# library is found where the build left it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/src")
# What the window program loads at run time and no linker sees: the QML
# modules, the display plug-ins, SVG images, the system's trusted authorities
# for the update check, and the tools that open folders and pages.
if(TOSSLY_DESKTOP)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-shapes, qml6-module-qtquick-dialogs, qml6-module-qtqml-workerscript, qml6-module-qtqml-models, qml6-module-qt5compat-graphicaleffects, qml6-module-qt-labs-platform, qt6-qpa-plugins, libqt6svg6, ca-certificates")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, fonts-noto-cjk")
endif()
set(CPACK_GENERATOR "DEB")
include(CPack)
