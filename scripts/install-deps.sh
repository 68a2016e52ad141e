#!/usr/bin/env bash
# Installs the Debian packages Quorvane Desktop needs, as root or through sudo.
#   scripts/install-deps.sh          everything: building, running, testing, benchmarks, packages
#   scripts/install-deps.sh --run    only building and running the program (what `make run` needs)
#   scripts/install-deps.sh --list [--run]   prints the list and installs nothing
# Idempotent: when everything is present it changes nothing and touches no network.
set -euo pipefail

RUN_PACKAGES=(
  # toolchain
  build-essential cmake pkg-config
  # core libraries
  libexpected-dev nlohmann-json3-dev libasio-dev libcurl4-openssl-dev zlib1g-dev libdeflate-dev
  libpng-dev
  # Linux shell and platform layers; libsodium checks the updater's Ed25519 signatures
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libsodium-dev
  libx11-dev libxext-dev libxrandr-dev libxres-dev
  # Wayland desktops: the compositor's outputs (libwayland-dev, with GTK's), the desktop portal's
  # screen sharing through PipeWire
  libwayland-dev libpipewire-0.3-dev
  # scripts/run-dev.sh: the stand-in service; without a display, its own X server, a window
  # manager and screenshots of the screen; the window's state (xprop) and bringing it back
  python3 xvfb openbox imagemagick x11-utils xdotool
)

TEST_PACKAGES=(
  # formatting check (it lists the sources with git ls-files; a minimal Debian has no git)
  clang-format git
  # the page scripts' syntax check (page_scripts_syntax): Node compiles them as the engines do
  nodejs
  # the .deb: CPack computes its Depends with dpkg-shlibdeps, and its Debian generator runs `file`
  dpkg-dev file
  # sanitizer and fuzzing builds (libFuzzer, llvm-symbolizer for readable reports)
  clang-14 libclang-rt-14-dev llvm-14
  # tests and benchmarks
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  # OpenSSL: the HTTPS test servers (cpp-httplib's TLS) and the updater tests' independent signer
  libssl-dev
  xauth wmctrl x11-apps procps openssl zip unzip
  # X observers' tests (xrandr sets monitors) and the screenshot benchmark's rivals
  x11-xserver-utils scrot ffmpeg
  # tray tests: a private session bus, gdbus/gio, an XEmbed system tray; the desktop entry's
  # validator
  dbus-daemon libglib2.0-bin trayer desktop-file-utils
  # Wayland tests: a headless sway desktop with XWayland and a background of one colour (swaybg),
  # its own pictures (grim), a native window of a known colour (foot, and a font for it); the
  # desktop portal with its wlroots backend, the gtk backend (the frontend offers Screenshot only
  # beside its Access) and PipeWire (the wlroots backend will not start without it);
  # dbus-update-activation-environment; PyGObject for the tests' own portal calls
  sway swaybg xwayland grim foot fonts-dejavu-core xdg-desktop-portal xdg-desktop-portal-wlr
  xdg-desktop-portal-gtk pipewire dbus-bin python3-gi
  # screen-sharing frames from a real compositor's stream: GNOME's mutter run headless, linked by
  # WirePlumber
  mutter wireplumber
)

only_run=0
list=0
for arg in "$@"; do
  case "$arg" in
    --run) only_run=1 ;;
    --list) list=1 ;;
    *) echo "usage: scripts/install-deps.sh [--run] [--list]" >&2; exit 2 ;;
  esac
done

PACKAGES=("${RUN_PACKAGES[@]}")
if [ "$only_run" -eq 0 ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi
if [ "$list" -eq 1 ]; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$pkg")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing ${#missing[@]} Debian packages (with what they need): ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: installing needs root: run this as root, or install sudo" >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
