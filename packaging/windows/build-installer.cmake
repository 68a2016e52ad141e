# Makes the Windows installer with NSIS (makensis) from a built quorvane.exe:
#
#   cmake -DPROGRAM=<quorvane.exe> -DOUTPUT=<setup.exe> -DICON=<icon.ico> -DVERSION=x.y.z
#         -DPRODUCT=... -DPUBLISHER=... -DDESCRIPTION=... -DAPP_ID=<AppUserModelID>
#         [-DWEBVIEW2_SDK=<folder>]
#         -P build-installer.cmake
#
# WEBVIEW2_SDK is the unpacked WebView2 SDK package: its build/native/x64/WebView2Loader.dll goes
# beside quorvane.exe, its LICENSE.txt as WebView2Loader-LICENSE.txt. The build passes the SDK
# that scripts/fetch-webview2-sdk.sh fetched. Without one the installer is still made, with a
# warning: the program then stops at start-up, naming the missing loader.
foreach(var PROGRAM OUTPUT ICON VERSION PRODUCT PUBLISHER DESCRIPTION APP_ID)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "build-installer: ${var} is not given")
  endif()
endforeach()
foreach(file "${PROGRAM}" "${ICON}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "build-installer: ${file} does not exist")
  endif()
endforeach()
if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "build-installer: VERSION must be x.y.z, not \"${VERSION}\"")
endif()

find_program(MAKENSIS makensis)
if(NOT MAKENSIS)
  message(FATAL_ERROR "build-installer: makensis is missing (Debian package nsis; "
                      "scripts/install-windows-deps.sh installs it)")
endif()

set(defines)
if(DEFINED WEBVIEW2_SDK AND NOT WEBVIEW2_SDK STREQUAL "")
  set(loader "${WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll")
  if(NOT EXISTS "${loader}")
    message(FATAL_ERROR "build-installer: the WebView2 SDK folder ${WEBVIEW2_SDK} has no "
                        "build/native/x64/WebView2Loader.dll")
  endif()
  set(licence "${WEBVIEW2_SDK}/LICENSE.txt")
  if(NOT EXISTS "${licence}")
    message(FATAL_ERROR "build-installer: the WebView2 SDK folder ${WEBVIEW2_SDK} has no "
                        "LICENSE.txt, which must go with its loader")
  endif()
  list(APPEND defines "-DLOADER=${loader}" "-DLOADER_LICENSE=${licence}")
else()
  message(WARNING "WebView2Loader.dll is missing from the installer: no WebView2 SDK folder was "
                  "given (QUORVANE_WEBVIEW2_SDK_DIR, or make package WEBVIEW2_SDK=<folder>). "
                  "The installed program will stop at start-up until the loader is beside it.")
endif()

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
get_filename_component(script_dir "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
# -INPUTCHARSET: the defines are UTF-8 like everything else here.
execute_process(
  COMMAND "${MAKENSIS}" -V2 -NOCD -INPUTCHARSET UTF8
          "-DPRODUCT=${PRODUCT}" "-DPUBLISHER=${PUBLISHER}" "-DDESCRIPTION=${DESCRIPTION}"
          "-DVERSION=${VERSION}" "-DVERSION_QUAD=${VERSION}.0" "-DPROGRAM=${PROGRAM}"
          "-DAPP_ID=${APP_ID}"
          "-DICON=${ICON}" "-DOUTFILE=${OUTPUT}" ${defines} "${script_dir}/installer.nsi"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "build-installer: makensis failed (${status})")
endif()
message(STATUS "Installer: ${OUTPUT}")
