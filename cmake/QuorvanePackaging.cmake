# Installable packages, included once the `quorvane` target exists:
#   Linux    a .deb through CPack (`cpack` in the build folder), from the install rules
#   Windows  a per-user NSIS installer, the `installer` target (packaging/windows/)
# `make package` makes both from the release presets into build/packages/.

if(WIN32)
  set(QUORVANE_WEBVIEW2_SDK_DIR "" CACHE PATH
    "Another unpacked WebView2 SDK package whose loader the installer carries (empty: the one the build uses)")
  if(QUORVANE_WEBVIEW2_SDK_DIR)
    set(_quorvane_installer_sdk "${QUORVANE_WEBVIEW2_SDK_DIR}")
  else()
    set(_quorvane_installer_sdk "${QUORVANE_WEBVIEW2_SDK}")
  endif()
  set(QUORVANE_INSTALLER "${CMAKE_BINARY_DIR}/packages/quorvane-${PROJECT_VERSION}-x64-installer.exe")
  # Everything but the program, the output and the SDK folder: shared with the installer tests.
  set(QUORVANE_INSTALLER_ARGS
    "-DICON=${PROJECT_SOURCE_DIR}/icons/icon.ico" "-DVERSION=${PROJECT_VERSION}"
    "-DPRODUCT=${QUORVANE_PRODUCT_NAME}" "-DPUBLISHER=${QUORVANE_PACKAGE_AUTHORS}"
    "-DDESCRIPTION=${PROJECT_DESCRIPTION}" "-DAPP_ID=${QUORVANE_APP_ID}")
  set(QUORVANE_INSTALLER_SCRIPT "${PROJECT_SOURCE_DIR}/packaging/windows/build-installer.cmake")
  add_custom_target(installer
    COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:quorvane>" "-DOUTPUT=${QUORVANE_INSTALLER}"
            "-DWEBVIEW2_SDK=${_quorvane_installer_sdk}" ${QUORVANE_INSTALLER_ARGS}
            -P "${QUORVANE_INSTALLER_SCRIPT}"
    DEPENDS quorvane "${QUORVANE_INSTALLER_SCRIPT}" "${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi"
    COMMENT "Making the installer"
    VERBATIM)
  return()
endif()

# Packaging (and installing) takes what is built, rather than first building every test and
# benchmark of the tree: `make package` builds the program itself before it packs it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "${QUORVANE_PACKAGE_AUTHORS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${QUORVANE_PACKAGE_AUTHORS}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the binary links (dpkg-shlibdeps): GTK, WebKitGTK, libcurl, ...
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Screenshots on Wayland desktops: the desktop portal (-gtk supplies the Access interface without
# which the portal offers no Screenshot on sway) and PipeWire, which carries screen sharing.
# wlroots desktops also need their own backend; GNOME's and KDE's come with those desktops.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-desktop-portal, xdg-desktop-portal-gtk, pipewire")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-desktop-portal-wlr")
# Only what the program needs to run: the tests and benchmarks install nothing anyway.
set(CPACK_STRIP_FILES ON)
include(CPack)
