#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quorvane Desktop need.
# Idempotent: when everything is present it changes nothing and touches no network.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake pkg-config clang-format
  # the .deb: CPack computes its Depends with dpkg-shlibdeps
  dpkg-dev
  # core libraries
  libexpected-dev nlohmann-json3-dev libasio-dev libcurl4-openssl-dev libminizip-dev zlib1g-dev libdeflate-dev
  libpng-dev
  # Linux shell and platform layers; libsodium checks the updater's Ed25519 signatures
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libsodium-dev
  libx11-dev libxext-dev libxrandr-dev libxres-dev
  # sanitizer and fuzzing builds (libFuzzer, llvm-symbolizer for readable reports)
  clang-14 libclang-rt-14-dev llvm-14
  # tests and benchmarks
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  # OpenSSL: the HTTPS test servers (cpp-httplib's TLS) and the updater tests' independent signer
  libssl-dev
  xvfb xauth openbox xdotool wmctrl x11-utils x11-apps imagemagick python3 procps openssl zip unzip
  # X observers' tests (xrandr sets monitors) and the screenshot benchmark's rivals
  x11-xserver-utils scrot ffmpeg
  # tray tests: a private session bus, gdbus/gio, an XEmbed system tray; the desktop entry's
  # validator
  dbus-daemon libglib2.0-bin trayer desktop-file-utils
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$pkg")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
