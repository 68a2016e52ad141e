#!/bin/sh
# CTest's emulator for the Windows build: runs one Windows program under Wine, inside the
# session scripts/wine-session.sh opened (make test-windows does). The exit status is the
# program's own.
if [ -z "${WINEPREFIX:-}" ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-run: no Wine session; run the tests with make test-windows, or" \
    "scripts/wine-session.sh build/windows ctest --preset windows" >&2
  exit 2
fi
exec wine "$@"
