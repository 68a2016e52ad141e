# Settings of the Windows build (the `windows` preset, cross-built with MinGW-w64 through
# cmake/toolchains/mingw-w64-x86_64.cmake). Included before any target is made.
if(NOT QUORVANE_WINDOWS_HEADERS OR NOT EXISTS "${QUORVANE_WINDOWS_HEADERS}/asio.hpp")
  message(FATAL_ERROR "The Windows libraries are not built: run scripts/install-windows-deps.sh "
                      "(make windows does) and configure with the `windows` preset")
endif()

# Windows 10 is the oldest system we run on; wide (W) Win32 functions throughout, since
# MinGW's msvcrt has no UTF-8 locale.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00
  WINVER=0x0A00)
# Everything linked in statically: the executables import system DLLs only (no libstdc++,
# libgcc or winpthread DLL; Windows has none and Wine neither).
add_link_options(-static)

# The header-only libraries, in a folder of their own (never /usr/include).
add_library(quorvane_header_libs INTERFACE)
target_include_directories(quorvane_header_libs SYSTEM INTERFACE "${QUORVANE_WINDOWS_HEADERS}")
add_library(nlohmann_json::nlohmann_json ALIAS quorvane_header_libs)

# The vendor's WebView2 SDK (scripts/fetch-webview2-sdk.sh, run by install-windows-deps.sh): its
# headers for the shell, and the loader and licence that the installer carries. MinGW-w64 needs
# the small shims of src/shell/windows/sdk_shims to compile the vendor's header.
set(QUORVANE_WEBVIEW2_SDK "${QUORVANE_WINDOWS_DEPS}/webview2-sdk")
if(NOT EXISTS "${QUORVANE_WEBVIEW2_SDK}/build/native/include/WebView2.h")
  message(FATAL_ERROR "The WebView2 SDK is missing from ${QUORVANE_WEBVIEW2_SDK}: run "
                      "scripts/install-windows-deps.sh (make windows does)")
endif()
add_library(quorvane_webview2_sdk INTERFACE)
target_include_directories(quorvane_webview2_sdk SYSTEM INTERFACE
  "${QUORVANE_WEBVIEW2_SDK}/build/native/include" "${PROJECT_SOURCE_DIR}/src/shell/windows/sdk_shims")

# --- the program's resources: icon, version information, manifest ---------------------------
enable_language(RC)

# The product name shown by Explorer comes from the one compiled-in identity.
file(STRINGS "${PROJECT_SOURCE_DIR}/config/identity.hpp" _quorvane_product_line
  REGEX "PRODUCT_NAME = \"[^\"]+\"")
string(REGEX REPLACE ".*PRODUCT_NAME = \"([^\"]+)\".*" "\\1" QUORVANE_PRODUCT_NAME
  "${_quorvane_product_line}")
# So does the AppUserModelID the installer gives the Start-menu shortcut: the identifier the
# program sets for its own process, for the task bar to group its windows with the shortcut.
file(STRINGS "${PROJECT_SOURCE_DIR}/config/identity.hpp" _quorvane_identifier_line
  REGEX "IDENTIFIER = \"[^\"]+\"")
string(REGEX REPLACE ".*IDENTIFIER = \"([^\"]+)\".*" "\\1" QUORVANE_APP_ID
  "${_quorvane_identifier_line}")

# quorvane_windows_program(target): a GUI-subsystem program carrying the icon, the version
# information and the application manifest.
function(quorvane_windows_program target)
  set(QUORVANE_EXE_NAME "${target}")
  set(QUORVANE_ICON "${PROJECT_SOURCE_DIR}/icons/icon.ico")
  set(QUORVANE_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(QUORVANE_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/generated/windows/${target}")
  set(QUORVANE_MANIFEST "${dir}/${target}.exe.manifest")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/quorvane.exe.manifest"
    "${QUORVANE_MANIFEST}" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/quorvane.rc.in" "${dir}/${target}.rc"
    @ONLY)
  target_sources(${target} PRIVATE "${dir}/${target}.rc")
  set_source_files_properties("${dir}/${target}.rc" PROPERTIES
    OBJECT_DEPENDS "${QUORVANE_ICON};${QUORVANE_MANIFEST}")
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
endfunction()
