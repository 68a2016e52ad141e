#!/usr/bin/env bash
# Installs what the Windows build needs on this Debian 12 machine, and cross-builds the target's
# libraries from Debian's own source packages (the versions Debian 12 ships):
#
#   Debian packages  MinGW-w64 (GCC 12, posix threads), zlib for MinGW, Wine, Xvfb + openbox,
#                    the header-only libraries, GoogleTest's sources, dpkg-dev (dpkg-source),
#                    NSIS (the installer), autotools
#   cross-built      libdeflate, libpng, libcurl (Schannel TLS, HTTP only), libsodium, GoogleTest
#                    -> build/windows-deps/prefix, one stamp per library in .../stamps
#   headers          asio, nlohmann-json, tl-expected -> build/windows-deps/headers; cpp-httplib
#                    (Debian builds it as a Linux library) from its source package -> prefix
#   WebView2 SDK     the vendor's Microsoft.Web.WebView2 package from the NuGet registry (the .NET
#                    SDK's restore), pinned below by version and SHA-512 -> .../webview2-sdk
#
# Idempotent and quick when everything is there: no network, no rebuild. Source packages come
# through a private apt configuration (build/windows-deps/apt): the machine's apt sources,
# lists and caches are left as they are. QUORVANE_WINDOWS_DEPS moves the folder elsewhere.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEPS=${QUORVANE_WINDOWS_DEPS:-$ROOT/build/windows-deps}
PREFIX=$DEPS/prefix
HEADERS=$DEPS/headers
STAMPS=$DEPS/stamps
SOURCES=$DEPS/src
TOOLCHAIN=$ROOT/cmake/toolchains/mingw-w64-x86_64.cmake
TRIPLE=x86_64-w64-mingw32
JOBS=${JOBS:-$(nproc)}
export QUORVANE_WINDOWS_DEPS=$DEPS

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# Progress goes to stderr: some functions answer through stdout.
log() { echo "install-windows-deps: $*" >&2; }

# --- Debian packages ---------------------------------------------------------------------------

PACKAGES=(
  # cross toolchain and the one library Debian packages for MinGW
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  # unpacking source packages; building them (autotools for libsodium, whose Debian source
  # carries no generated configure script)
  dpkg-dev cmake make pkg-config xz-utils autoconf automake libtool
  # header-only libraries, exposed to the cross build through a folder of their own
  libasio-dev nlohmann-json3-dev libexpected-dev libcpp-httplib-dev
  # GoogleTest's sources (/usr/src/googletest)
  googletest
  # running the Windows tests: Wine with TLS and GL, a virtual X server and a window manager
  wine wine64 libgnutls30 libgl1-mesa-dri xvfb xauth openbox
  # the servers the Windows service-client tests talk to, on the Linux side
  python3 openssl
  # the installer
  nsis
)

# The WebView2 SDK: WebView2.h for the build, WebView2Loader.dll and its licence for the
# installer. A new release changes both lines together (the SHA-512 of its .nupkg, in hex).
WEBVIEW2_SDK_VERSION=1.0.4314.35
WEBVIEW2_SDK_SHA512=70e6a256a3f7066407327c46a59cc034cdb6b545e0c9cae2b322478c818dcc868cb26f225e3ecac7e71e620f916d8c09b734f4d3da9f7054e872f54b63e7a433

installed=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${PACKAGES[@]}" 2>/dev/null |
  sed -n 's/^installed //p' || true)
missing=()
for pkg in "${PACKAGES[@]}"; do
  grep -qx -- "$pkg" <<<"$installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

mkdir -p "$PREFIX" "$HEADERS" "$STAMPS" "$SOURCES"

# --- header-only libraries -----------------------------------------------------------------------

# Refreshed whenever one of their Debian packages changes version.
headers_id=$(dpkg-query -W -f='${Package}=${Version} ' libasio-dev nlohmann-json3-dev \
  libexpected-dev)
if [ "$(cat "$STAMPS/headers" 2>/dev/null || true)" != "$headers_id" ]; then
  log "headers: $headers_id"
  rm -rf "$HEADERS" && mkdir -p "$HEADERS"
  cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann /usr/include/tl "$HEADERS/"
  echo "$headers_id" >"$STAMPS/headers"
fi

# --- source packages through a private apt configuration ----------------------------------------

APT_DIR=$DEPS/apt
APT_OPTS=(
  -o "Dir::Etc::SourceList=$APT_DIR/sources.list"
  -o "Dir::Etc::SourceParts=$APT_DIR/sources.list.d"
  -o "Dir::State::Lists=$APT_DIR/lists"
  -o "Dir::Cache=$APT_DIR/cache"
  -o "APT::Sandbox::User=root"
)
apt_ready=no

# The machine's Debian entries again, as deb-src, in a folder of our own.
private_apt() {
  [ "$apt_ready" = yes ] && return
  rm -rf "$APT_DIR"
  mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  : >"$APT_DIR/sources.list"
  local found=no
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    grep -q 'debian' "$file" || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$file" >"$APT_DIR/sources.list.d/$(basename "$file")"
    found=yes
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^deb (.*debian.*)$/deb-src \1/p' /etc/apt/sources.list >"$APT_DIR/sources.list"
    [ -s "$APT_DIR/sources.list" ] && found=yes
  fi
  if [ "$found" = no ]; then
    echo "install-windows-deps: no Debian entry in the machine's apt sources" >&2
    exit 1
  fi
  log "reading Debian's source package lists (private apt configuration)"
  apt-get "${APT_OPTS[@]}" update -q >/dev/null
  apt_ready=yes
}

# Unpacks the newest version of source package $1 that the archive serves (a just-published
# revision's .dsc can be missing for a while) into folder $2/tree; prints the version.
fetch_source() {
  local package=$1 dest=$2
  local versions
  versions=$(apt-cache "${APT_OPTS[@]}" showsrc --only-source "$package" |
    sed -n 's/^Version: //p' | sort -u | sort -rV)
  [ -n "$versions" ] || { echo "install-windows-deps: no source package $package" >&2; exit 1; }
  rm -rf "$dest" && mkdir -p "$dest/download"
  local version
  for version in $versions; do
    if (cd "$dest/download" &&
      apt-get "${APT_OPTS[@]}" source --download-only -qq "$package=$version" >/dev/null); then
      dpkg-source --no-check -x "$dest/download/"*.dsc "$dest/tree" >/dev/null
      echo "$version"
      return
    fi
    log "$package $version cannot be downloaded; trying an older revision"
    rm -rf "$dest/download" && mkdir -p "$dest/download"
  done
  echo "install-windows-deps: no version of $package can be downloaded" >&2
  exit 1
}

# Runs recipe build_$1 unless its stamp says it was built; $2 is the source package, or "-"
# for GoogleTest, whose sources come with its Debian package.
build() {
  local name=$1 package=$2 stamp=$STAMPS/$1
  [ -f "$stamp" ] && return
  local started=$SECONDS version
  if [ "$package" = "-" ]; then
    version=$(dpkg-query -W -f='${Version}' googletest)
  else
    private_apt
    version=$(fetch_source "$package" "$SOURCES/$name")
  fi
  log "$name $version: building"
  "build_$name" "$SOURCES/$name"
  echo "$version" >"$stamp"
  log "$name $version: done in $((SECONDS - started)) s"
}

# -O2 rather than CMake's -O3 for C: as fast for what these libraries do here, and quicker to
# build.
cmake_cross() {
  cmake -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -Wno-dev --no-warn-unused-cli "$@" >/dev/null
}

# --- recipes -------------------------------------------------------------------------------------

build_libdeflate() {
  local tree=$1/tree
  # Its Makefile knows MinGW; only the static library and the header are needed.
  make -C "$tree" -j "$JOBS" CC=$TRIPLE-gcc-posix AR=$TRIPLE-ar libdeflatestatic.lib >/dev/null
  install -D -m 644 "$tree/libdeflatestatic.lib" "$PREFIX/lib/libdeflate.a"
  install -D -m 644 "$tree/libdeflate.h" "$PREFIX/include/libdeflate.h"
  mkdir -p "$PREFIX/lib/pkgconfig"
  cat >"$PREFIX/lib/pkgconfig/libdeflate.pc" <<EOF
prefix=$PREFIX
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: libdeflate
Description: Fast implementation of DEFLATE, zlib, and gzip
Version: $(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[^"]*"\(.*\)"/\1/p' "$tree/libdeflate.h")
Libs: -L\${libdir} -ldeflate
Cflags: -I\${includedir}
EOF
}

build_libpng() {
  local tree=$1/tree
  cmake_cross -S "$tree" -B "$1/build" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_EXECUTABLES=ON
  cmake --build "$1/build" -j "$JOBS" >/dev/null
  cmake --install "$1/build" >/dev/null
}

build_curl() {
  local tree=$1/tree
  # HTTP and HTTPS only, TLS by Windows itself (Schannel): no OpenSSL, no other library.
  cmake_cross -S "$tree" -B "$1/build" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DENABLE_THREADED_RESOLVER=ON -DPICKY_COMPILER=OFF
  cmake --build "$1/build" -j "$JOBS" >/dev/null
  cmake --install "$1/build" >/dev/null
  # Users compile against the static library (no dllimport), and link the system libraries it
  # needs, not the compiler's own ones that CMake recorded.
  sed -i -E -e 's/^Cflags: (.*)$/Cflags: \1 -DCURL_STATICLIB/' \
    -e '/^Libs/s/ -l(mingw32|gcc|moldname|mingwex|kernel32|pthread)\b//g' \
    "$PREFIX/lib/pkgconfig/libcurl.pc"
}

build_libsodium() {
  local tree=$1/tree
  # The updater's Ed25519 check. Static only; no stack protector (it would need MinGW's libssp
  # at link time) and no PIE, which a static library linked into an .exe does not use.
  (cd "$tree" && autoreconf -fi >/dev/null 2>&1 && ./configure --host=$TRIPLE CC=$TRIPLE-gcc-posix CFLAGS="-O2" \
    --prefix="$PREFIX" --disable-shared --enable-static --disable-ssp --disable-pie \
    --disable-dependency-tracking >/dev/null)
  make -C "$tree" -j "$JOBS" >/dev/null
  make -C "$tree" install >/dev/null
  # Users link the static library: no dllimport.
  sed -i -E 's/^Cflags: (.*)$/Cflags: \1 -DSODIUM_STATIC/' "$PREFIX/lib/pkgconfig/libsodium.pc"
}

build_httplib() {
  # The upstream single header (declarations and inline definitions), as the package ships it.
  install -D -m 644 "$1/tree/httplib.h" "$PREFIX/include/httplib.h"
}

build_googletest() {
  cmake_cross -S /usr/src/googletest -B "$1/build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$1/build" -j "$JOBS" >/dev/null
  cmake --install "$1/build" >/dev/null
}

"$ROOT/scripts/fetch-webview2-sdk.sh" "$WEBVIEW2_SDK_VERSION" "$WEBVIEW2_SDK_SHA512" "$DEPS/webview2-sdk"
build libdeflate libdeflate
build libpng libpng1.6
build curl curl
build libsodium libsodium
build httplib cpp-httplib
build googletest -
