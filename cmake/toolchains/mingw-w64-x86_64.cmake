# 64-bit Windows with Debian's MinGW-w64 (GCC 12, "posix" threads for std::thread).
#
# Libraries for the target come from two places only: Debian's MinGW sysroot (zlib) and the
# prefix that scripts/install-windows-deps.sh cross-builds from Debian's source packages
# (build/windows-deps/prefix). Header-only libraries (asio, nlohmann-json, tl-expected,
# cpp-httplib) are exposed through a folder of their own, never /usr/include, which would drag
# Linux headers into a Windows build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVANE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUORVANE_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUORVANE_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${QUORVANE_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# The cross-built libraries; QUORVANE_WINDOWS_DEPS (environment) moves them elsewhere.
if(DEFINED ENV{QUORVANE_WINDOWS_DEPS})
  set(QUORVANE_WINDOWS_DEPS "$ENV{QUORVANE_WINDOWS_DEPS}")
else()
  get_filename_component(QUORVANE_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build/windows-deps"
    ABSOLUTE)
endif()
set(QUORVANE_WINDOWS_PREFIX "${QUORVANE_WINDOWS_DEPS}/prefix")
set(QUORVANE_WINDOWS_HEADERS "${QUORVANE_WINDOWS_DEPS}/headers")

set(CMAKE_FIND_ROOT_PATH /usr/${QUORVANE_MINGW_TRIPLE} "${QUORVANE_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib's static archive, not its import library libz.dll.a: that would make the program need a
# zlib1.dll which Windows does not have (Wine ships one, which hides the fault).
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config sees the cross-built prefix and nothing of the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${QUORVANE_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
