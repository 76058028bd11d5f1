#!/usr/bin/env bash
# What the serving program lets the processes it starts inherit: nothing. With the
# server listening, the settings window is opened (WebKit starts its processes then)
# and closed with its button (which keeps its web process); no process below the program holds its listeners or its log, every
# descriptor of the program's own above 2 is close-on-exec, and a stop and a start on
# the same port work, after which a simulated phone streams.
# SONVEX_BINARY_DIR names the build (its bin/sonvex, bin/phone-sim).
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
[[ -x $SIM ]] || { echo "SKIP: no phone-sim at $SIM"; exit 77; }
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT
app_start || { fail "the program did not start"; finish; }
PORT=18562
start_answer="\"Server started on port $PORT\""
start() { invoke start_server "{port: $PORT, mode: 'wifi', bindAddress: '127.0.0.1'}"; }

# descendants PID: every process below PID.
descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}
# The socket inodes of the listeners on PORT (TCP) and PORT+1 (UDP), in the program's
# network namespace.
listener_inodes() {
  nsenter -t "$APP_PID" -n cat /proc/net/tcp /proc/net/udp | awk -v t="$(printf '%04X' "$PORT")" \
    -v u="$(printf '%04X' $((PORT + 1)))" '
      NR > 1 && ($2 ~ ":" t "$" && $4 == "0A" || $2 ~ ":" u "$") { print "socket:[" $10 "]" }'
}

expect "start" "$start_answer" "$(start)"
mapfile -t LISTENERS < <(listener_inodes)
((${#LISTENERS[@]} >= 2)) || fail "no TCP and UDP listeners found: ${LISTENERS[*]}"

hook eval main "document.querySelector('[data-action=settings]').click(); return 1;" >/dev/null
wait_until 60 page_ready settings || { fail "the settings button opened no settings page"; finish; }
hook wait settings "document.documentElement.dataset.view === 'settings'" 60 || fail "no settings view"

# --- nothing of ours below us ------------------------------------------------------------
mapfile -t KIDS < <(descendants "$APP_PID")
((${#KIDS[@]} > 0)) || fail "the program started no processes"
for kid in "${KIDS[@]}"; do
  for fd in /proc/"$kid"/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    for own in "${LISTENERS[@]}" "$LOG"; do
      [[ $target == "$own" ]] && fail "$(cat /proc/"$kid"/comm 2>/dev/null) ($kid) holds the program's $target"
    done
  done
done
# WebKit's memory-pressure monitor opens kernel status files (/proc/meminfo, the cgroup's
# /sys files) on its own thread at times of its choosing, without the flag; the shell
# marks them before each launch, but one opened since would make this check a race.
for info in /proc/"$APP_PID"/fdinfo/*; do
  fd=${info##*/}
  ((fd > 2)) || continue
  target=$(readlink /proc/"$APP_PID"/fd/"$fd" 2>/dev/null) || continue
  [[ $target == /proc/* || $target == /sys/* ]] && continue
  flags=$(awk '/^flags:/ { print $2 }' "$info" 2>/dev/null) || continue
  [[ -n $flags ]] || continue
  (((8#$flags & 8#2000000) != 0)) ||
    fail "fd $fd ($target) is not close-on-exec"
done

# --- closed again, the server stops and starts on the same port ------------------------------
# Its close button hides it: the window and its web process stay for the next opening.
hook eval settings "document.querySelector('.settings-close').click(); return 1;" >/dev/null
closed() { hook windows | grep -q '"label": "settings", "visible": false'; }
wait_until 30 closed || fail "the settings window did not close"
expect "stop" '"Server stopped"' "$(invoke stop_server)"
expect "start again" "$start_answer" "$(start)"

hook eval main "window.__connected = 0; window.__levels = 0;
  window.__sonvex.listen('device-connected', () => window.__connected++);
  window.__sonvex.listen('audio-level', () => window.__levels++); return 1;" >/dev/null
nsenter -t "$APP_PID" -n "$SIM" --port "$PORT" --duration 600 >"$T/phone.out" 2>&1 &
P+=($!)
hook wait main "window.__connected >= 1 && window.__levels >= 10" 60 ||
  fail "the phone does not stream after the restart: $(tail -n 3 "$T/phone.out")"
app_stop
finish
