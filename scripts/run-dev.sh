#!/usr/bin/env bash
# Runs the app against the local stand-in of the service (what `make run` does after the build).
#   scripts/run-dev.sh path/to/quorvane
# The app must be built with QUORVANE_SITE_URL=http://127.0.0.1:<site port> (default 47801).
# Without a DISPLAY it brings up its own X server (Xvfb + openbox) and writes a screenshot of the
# screen every 5 s. Ctrl+C, or the app exiting, ends everything started here.
set -euo pipefail

app=${1:?usage: scripts/run-dev.sh path/to/quorvane}
[ -x "$app" ] || { echo "run-dev: $app is not an executable" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "$(dirname "$app")" && pwd)  # logs, screenshots and the stand-in's state go beside the binary
site_port=${QUORVANE_SITE_PORT:-47801}
other_port=${QUORVANE_OTHER_PORT:-47802}
site="http://127.0.0.1:$site_port"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

groups=()  # process groups started here, oldest first
cleanup() {
  trap - EXIT INT TERM
  local i
  for ((i = ${#groups[@]} - 1; i >= 0; i--)); do
    kill -TERM -- "-${groups[i]}" 2>/dev/null || true
  done
  sleep 0.5
  for ((i = ${#groups[@]} - 1; i >= 0; i--)); do
    kill -KILL -- "-${groups[i]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Each child leads its own process group, so ending the group ends what it started too.
start() {
  setsid "$@" &
  groups+=("$!")
}

if ! grep -aqF "$site" "$app"; then
  echo "run-dev: warning: $app does not look built for $site (QUORVANE_SITE_URL);" \
       "it will open its compiled-in site instead of the stand-in" >&2
fi

for port in "$site_port" "$other_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "run-dev: 127.0.0.1:$port is in use; the stand-in needs it (another run or test?)" >&2
    exit 1
  fi
done

start "$python" "$root/tools/dev-service/server.py" --site-port "$site_port" \
  --other-port "$other_port" --state-dir "$out/dev-service-state"
service=${groups[-1]}
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$site_port") 2>/dev/null && break
  kill -0 "$service" 2>/dev/null || { echo "run-dev: the stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
echo "run-dev: stand-in service at $site (console), second origin http://127.0.0.1:$other_port"

if [ -z "${DISPLAY:-}" ]; then
  displayfile=$(mktemp)
  # Xvfb picks a free display and writes its number once it accepts clients.
  start Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$displayfile"
  for _ in $(seq 100); do
    [ -s "$displayfile" ] && break
    sleep 0.1
  done
  [ -s "$displayfile" ] || { echo "run-dev: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(tr -d '[:space:]' <"$displayfile")"
  rm -f "$displayfile"
  start openbox --sm-disable
  shot="$out/screen.png"
  start bash -c 'while sleep 5; do
      import -window root "png:$1.tmp" 2>/dev/null && mv -f "$1.tmp" "$1"
    done' screenshots "$shot"
  echo "run-dev: no DISPLAY, so the app runs on Xvfb $DISPLAY (1920x1080)."
  echo "run-dev: a screenshot of the screen is written every 5 s to $shot"
  if command -v x11vnc >/dev/null; then
    echo "run-dev: to watch live: x11vnc -display $DISPLAY -localhost -nopw, then a VNC viewer on localhost:5900"
  fi
fi

echo "run-dev: starting $app (Ctrl+C ends everything)"
start "$app"
app_pid=${groups[-1]}
status=0
wait "$app_pid" || status=$?
echo "run-dev: the app exited with status $status"
exit "$status"
