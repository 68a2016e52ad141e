#!/usr/bin/env bash
# Runs a command inside a Wine session for the Windows tests, then ends the session:
#   scripts/wine-session.sh <windows build folder> <command...>
# The session: a virtual X server (Xvfb) with openbox on a free display; a Wine prefix made
# afresh inside the build folder, whose registry gives Wine a default virtual desktop (without
# it every window destruction stalls for 2 s) and a crash report on stderr instead of a crash
# dialog; Windows 10 as the system version; one persistent wineserver for the whole run, so
# only the first program pays for a server start. The command sees WINEPREFIX, DISPLAY and the
# settings that keep Wine quiet; CTest runs each Windows test program through
# scripts/wine-run.sh, which refuses to run outside such a session.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <windows build folder> <command...>" >&2
  exit 2
fi
BUILD=$(mkdir -p "$1" && cd "$1" && pwd)
shift

export WINEPREFIX=$BUILD/wine-prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No offer to install Mono or Gecko: no test needs .NET or Wine's HTML engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
DESKTOP_SIZE=1280x1024

xvfb_pid=""
wm_pid=""
session_dir=$(mktemp -d /tmp/quorvane-wine-session.XXXXXX)
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$session_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display itself and writes its number to the given descriptor.
Xvfb -displayfd 3 -screen 0 "${DESKTOP_SIZE}x24" -nolisten tcp 3>"$session_dir/display" \
  >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$session_dir/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "wine-session: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$session_dir/display" ] || { echo "wine-session: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$session_dir/display")"
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!

started=$SECONDS
rm -rf "$WINEPREFIX"
wineboot --init >/dev/null 2>&1
cat >"$session_dir/desktop.reg" <<REG
REGEDIT4

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]
"Desktop"="Default"

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]
"Default"="$DESKTOP_SIZE"

[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]
"ShowCrashDialog"=dword:00000000
REG
wine regedit /S "$(winepath -w "$session_dir/desktop.reg" 2>/dev/null)" >/dev/null 2>&1
# The oldest system the program supports, rather than Wine's default.
wine winecfg /v win10 >/dev/null 2>&1
# The prefix is written out; from here one server serves every program of the run.
wineserver -w
wineserver -p
# Wine's own processes (services, the desktop) start with the first program and inherit its
# output: were that a test's, CTest would wait for them until the time-out. So start them here.
wine cmd /c exit 0 </dev/null >/dev/null 2>&1
echo "wine-session: prefix ready in $((SECONDS - started)) s (DISPLAY=$DISPLAY)"

"$@"
