#!/usr/bin/env bash
# Measures what sonvex-tui costs in a 120x40 tmux pane: the share of one core
# its screen loop's thread (the main thread) uses and the bytes it writes to the
# terminal over a window, idle (no phone, no input) and while a simulated phone
# streams. Prints the figures; a measurement, not a test. Runs in a network
# namespace of its own, so nothing leaves loopback.
# Usage: tui_load.sh SONVEX_TUI PHONE_SIM [IDLE_SECONDS [STREAM_SECONDS]]
if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
. "$(dirname "$0")/tui_lib.sh" "$1"
PHONE_SIM=$2
IDLE=${3:-60}
STREAM=${4:-30}
PORT=18554
ui_language en
open_pane load
start_tui load "" --port "$PORT"
wait_for 30 locked || { echo "sonvex-tui did not start" >&2; exit 1; }
PID=$(lock_pid)
HZ=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$PID/task/$PID/stat"; }
pane_bytes() { stat -c %s "$T/load.bytes"; }

# measure LABEL SECONDS: CPU of the loop's thread and the pane's bytes over the window.
measure() {
  local t0 b0 s0 t1 b1 s1
  t0=$(ticks) b0=$(pane_bytes) s0=$(date +%s%N)
  sleep "$2"
  t1=$(ticks) b1=$(pane_bytes) s1=$(date +%s%N)
  python3 - "$1" "$t0" "$t1" "$b0" "$b1" "$s0" "$s1" "$HZ" <<'PY'
import sys
label = sys.argv[1]
t0, t1, b0, b1, s0, s1, hz = map(int, sys.argv[2:])
cpu = (t1 - t0) / hz
wall = (s1 - s0) / 1e9
print(f"{label}: screen loop thread {cpu:.2f} s CPU over {wall:.1f} s = "
      f"{100 * cpu / wall:.3f} % of one core; {b1 - b0} bytes to the terminal "
      f"({(b1 - b0) * 30 / wall:.0f} per 30 s)")
PY
}

# Let start-up settle (first frames, the first log lines drained).
sleep 3
measure "idle Dashboard" "$IDLE"
"$PHONE_SIM" --port "$PORT" --tone 440 --duration $((STREAM + 10)) >"$T/phone.out" 2>&1 &
PIDS+=("$!")
wait_for 20 shows load "● Sonvex Android" || { echo "the phone did not connect" >&2; exit 1; }
sleep 2
measure "streaming Dashboard" "$STREAM"
quit load
