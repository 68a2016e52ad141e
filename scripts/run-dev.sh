#!/usr/bin/env bash
# Runs the app against the local stand-in of the service (what `make run` does after the build).
#   scripts/run-dev.sh path/to/quorvane
# The stand-in listens on the site's port of the build's QUORVANE_SITE_URL (read from the
# CMakeCache.txt beside the binary; 47791 for build/run) and on the next port, its second origin;
# QUORVANE_SITE_PORT and QUORVANE_OTHER_PORT override them. Without a DISPLAY it brings up its own
# X server (Xvfb + openbox) and writes a screenshot of the screen every 5 s.
#
# Quiet unless VERBOSE=1: one line once the window is up, then the stand-in's lines for the app's
# own calls (status queries, uploads) and what happens to the window; the X server's, the window
# manager's and the stand-in's other output go to run-logs/ beside the binary.
# Ctrl+C ends the app, then everything else started here, and exits 0.
#
# No `set -e`: Ctrl+C also reaches the short commands this script runs (xprop, sed, sleep), and one
# of them ending on it must not end the script before it has ended what it started.
set -uo pipefail

app=${1:?usage: scripts/run-dev.sh path/to/quorvane}
[ -x "$app" ] || { echo "run-dev: $app is not an executable" >&2; exit 2; }

# Under `make run` the terminal's Ctrl+C goes to every process of make's process group, make
# included, and an interrupted make reports "Error 130" however cleanly we end. So on a terminal
# the script runs itself again as a job of its own (bash job control), which the terminal makes
# its foreground: Ctrl+C then reaches that job alone, and make sees it exit 0.
if [ -z "${RUN_DEV_FOREGROUND:-}" ] && [ -t 0 ] && [ -t 2 ]; then
  set -m
  status=0
  RUN_DEV_FOREGROUND=1 bash "$0" "$@" || status=$?
  exit "$status"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "$(dirname "$app")" && pwd)  # logs, screenshots and the stand-in's state go beside the binary
verbose=${VERBOSE:-}
logs="$out/run-logs"
mkdir -p "$logs" || exit 1

built_site=$(sed -n 's/^QUORVANE_SITE_URL:[A-Z]*=//p' "$out/CMakeCache.txt" 2>/dev/null || true)
built_port=47801
if [[ "$built_site" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]]; then
  built_port=${BASH_REMATCH[1]}
fi
site_port=${QUORVANE_SITE_PORT:-$built_port}
other_port=${QUORVANE_OTHER_PORT:-$((site_port + 1))}
site="http://127.0.0.1:$site_port"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

say() { echo "run-dev: $*"; }
detail() { if [ -n "$verbose" ]; then say "$@"; fi; }

groups=()  # process groups started here, oldest first
app_group=""

# Whether a process of the group is still running. Zombies do not count: the app's web engine
# processes are left to init to reap, which takes its time in some containers.
group_running() {
  local group=$1 stat fields
  for stat in /proc/[0-9]*/stat; do
    { read -r fields <"$stat"; } 2>/dev/null || continue
    fields=(${fields##*) })  # after the command name: state, parent, process group, ...
    [ "${fields[2]}" = "$group" ] && [ "${fields[0]}" != Z ] && return 0
  done
  return 1
}

# Gives a process group up to $2 tenths of a second to be gone after SIGTERM, then kills it.
end_group() {
  local group=$1 tenths=$2 i
  kill -TERM -- "-$group" 2>/dev/null || return 0
  for ((i = 0; i < tenths; i++)); do
    group_running "$group" || return 0
    sleep 0.1
  done
  detail "process group $group did not end on SIGTERM: killed"
  kill -KILL -- "-$group" 2>/dev/null || true
}

# The app first, and wholly (its web engine's processes too), before its X server goes: otherwise
# each of them reports "X connection to :N broken". Then the rest, newest first.
cleanup() {
  trap - EXIT INT TERM HUP
  local i
  if [ -n "$app_group" ]; then
    end_group "$app_group" 50
  fi
  for ((i = ${#groups[@]} - 1; i >= 0; i--)); do
    [ "${groups[i]}" = "$app_group" ] || end_group "${groups[i]}" 20
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT
stop_requested=0
trap 'stop_requested=1' INT TERM HUP

# Each child leads its own process group (and session), so ending the group ends what it started
# too, and the terminal's Ctrl+C reaches none of them.
start() {
  local name=$1
  shift
  if [ -n "$verbose" ]; then
    setsid "$@" &
  else
    setsid "$@" >"$logs/$name.log" 2>&1 &
  fi
  groups+=("$!")
}

# After Ctrl+C: everything ended, in order, and a clean exit.
ended() {
  if [ "$stop_requested" -eq 1 ]; then
    cleanup
    echo
    say "stopped: the app, and then everything started for it, have ended"
    exit 0
  fi
}

if ! grep -aqF "$site" "$app"; then
  say "warning: $app does not look built for $site (QUORVANE_SITE_URL);" \
      "it will open its compiled-in site instead of the stand-in" >&2
fi

for port in "$site_port" "$other_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    say "127.0.0.1:$port is in use; the stand-in needs it (another \`make run\`?)" >&2
    exit 1
  fi
done

# Quiet, the stand-in tells only the app's calls to the service API and changes made through
# /control; its start line goes to its log.
service_args=(--site-port "$site_port" --other-port "$other_port" --state-dir "$out/dev-service-state")
if [ -n "$verbose" ]; then
  setsid "$python" "$root/tools/dev-service/server.py" "${service_args[@]}" &
else
  setsid "$python" "$root/tools/dev-service/server.py" "${service_args[@]}" --quiet \
    >"$logs/stand-in.log" &
fi
groups+=("$!")
service=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$site_port") 2>/dev/null && break
  kill -0 "$service" 2>/dev/null || { say "the stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
detail "stand-in service at $site (console), second origin http://127.0.0.1:$other_port"

own_display=0
shot=""
if [ -z "${DISPLAY:-}" ]; then
  own_display=1
  displayfile=$(mktemp) || exit 1
  # Xvfb picks a free display and writes its number once it accepts clients.
  start xvfb Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$displayfile"
  for _ in $(seq 100); do
    [ -s "$displayfile" ] && break
    sleep 0.1
  done
  [ -s "$displayfile" ] || { say "Xvfb did not start (see $logs/xvfb.log)" >&2; exit 1; }
  export DISPLAY=":$(tr -d '[:space:]' <"$displayfile")"
  rm -f "$displayfile"
  # The window manager says it is up with _NET_SUPPORTING_WM_CHECK on the root window. One that
  # ends at once is given a second start before we give up.
  wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  for attempt in 1 2; do
    log_name=openbox
    [ "$attempt" -eq 1 ] || log_name=openbox-again
    start "$log_name" openbox --sm-disable
    wm=${groups[-1]}
    for _ in $(seq 100); do
      wm_up && break
      kill -0 "$wm" 2>/dev/null || break
      sleep 0.1
    done
    wm_up && break
    kill -0 "$wm" 2>/dev/null && break  # slow, not gone: it may yet come up
    if [ "$attempt" -eq 2 ]; then
      say "openbox did not start on $DISPLAY (see $logs/openbox.log and openbox-again.log)" >&2
      exit 1
    fi
    detail "openbox ended as it started; starting it again"
  done
  shot="$out/screen.png"
  start screenshots bash -c 'while sleep 5; do
      import -window root "png:$1.tmp" 2>/dev/null && mv -f "$1.tmp" "$1"
    done' screenshots "$shot"
  detail "no DISPLAY, so the app runs on Xvfb $DISPLAY (1920x1080)."
  detail "a screenshot of the screen is written every 5 s to $shot"
  if command -v x11vnc >/dev/null; then
    detail "to watch live: x11vnc -display $DISPLAY -localhost -nopw, then a VNC viewer on localhost:5900"
  fi
fi

detail "starting $app (Ctrl+C ends everything)"
if [ -n "$verbose" ]; then
  setsid "$app" &
else
  setsid "$app" >"$logs/app.log" 2>&1 &
fi
groups+=("$!")
app_group=$!

app_alive() { kill -0 "$app_group" 2>/dev/null; }

# The app's main window: the window manager's client whose _NET_WM_PID is the app's.
find_window() {
  local ids id
  ids=$(xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*' || true)
  for id in $ids; do
    if xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $app_group\$"; then
      echo "$id"
      return 0
    fi
  done
  return 1
}

# "shown", "minimised" or "hidden", from the ICCCM WM_STATE the window manager keeps.
window_state() {
  local state
  state=$(xprop -id "$1" WM_STATE 2>/dev/null | sed -n 's/^[[:space:]]*window state: //p')
  case "$state" in
    Normal) echo shown ;;
    Iconic) echo minimised ;;
    *) echo hidden ;;
  esac
}

# How many times the site root was loaded: the console page, once the app opened it.
root_loads() {
  "$python" - "$site" <<'EOF' 2>/dev/null || echo 0
import json, sys, urllib.request
with urllib.request.urlopen(sys.argv[1] + "/control/next", timeout=2) as r:
    print(json.load(r)["rootLoads"])
EOF
}

# Up: the window is shown and the console has been asked for; then a moment for it to paint.
window=""
for _ in $(seq 300); do
  ended
  app_alive || break
  if [ -z "$window" ]; then
    window=$(find_window)
  fi
  if [ -n "$window" ] && [ "$(window_state "$window")" = shown ]; then
    loads=$(root_loads)
    [[ "$loads" =~ ^[1-9] ]] && break
  fi
  sleep 0.2
done
ended
if app_alive; then
  sleep 1
  if [ -n "$shot" ]; then
    import -window root "png:$shot.tmp" 2>/dev/null && mv -f "$shot.tmp" "$shot"
  fi
  where="showing the stand-in's console, $site"
  if [ -z "$window" ]; then
    where="$where (its window was not found on $DISPLAY)"
  fi
  if [ "$own_display" -eq 1 ]; then
    say "Quorvane is up, $where, on its own X server $DISPLAY: there is no display here," \
        "so look at $shot (a new screenshot every 5 s). Ctrl+C ends it."
  else
    say "Quorvane is up, $where. Ctrl+C ends it."
  fi
fi

# Then the window's state: closing it with no tray icon on the desktop minimises it, which on our
# own X server (no tray, no task bar) leaves nothing to see, so say so and offer to bring it back.
on_terminal=0
[ -t 0 ] && on_terminal=1
last=shown
while app_alive; do
  ended
  request=0
  if [ "$on_terminal" -eq 1 ]; then
    if read -r -t 1 _; then request=1; fi
  else
    sleep 1
  fi
  ended
  [ -n "$window" ] && app_alive || continue
  state=$(window_state "$window")
  if [ "$request" -eq 1 ] && [ "$state" = minimised ]; then
    xdotool windowactivate "$window" 2>/dev/null || true
    continue
  fi
  [ "$state" != "$last" ] || continue
  last=$state
  back="from your task bar"
  [ "$own_display" -eq 1 ] && back="with: DISPLAY=$DISPLAY xdotool windowactivate $window"
  [ "$on_terminal" -eq 1 ] && back="by pressing Enter here"
  case "$state" in
    minimised)
      if [ "$own_display" -eq 1 ]; then
        say "the window is minimised: closed with no tray icon to bring it back from, it" \
            "minimises, and this X server has no tray and no task bar. Bring it back $back."
      else
        say "the window is minimised (closing it does that when the desktop shows no tray" \
            "icon). Bring it back $back."
      fi
      ;;
    hidden) say "the window is hidden: its tray icon brings it back." ;;
    shown) say "the window is shown again." ;;
  esac
done
ended

status=0
wait "$app_group" || status=$?
say "the app exited with status $status"
if [ "$status" -ne 0 ] && [ -z "$verbose" ]; then
  tail -n 20 "$logs/app.log" >&2 || true
fi
exit "$status"
