#!/usr/bin/env bash
# Measures how much of one core the screen loop's thread (the main thread) of an
# idle sonvex-tui uses: no phone, no input, a 120x40 tmux pane, over a window of
# SECONDS (60 unless given). Prints the figure; a measurement, not a test.
# Runs in a network namespace of its own, so nothing leaves loopback.
# Usage: tui_idle_cpu.sh SONVEX_TUI [SECONDS]
if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
. "$(dirname "$0")/lib.sh" "$1"
TUI=$1
WINDOW=${2:-60}
mkdir -p "$CFG"
printf '{"language":"en","themeColor":""}' >"$CFG/ui.json"
TM=(tmux -u -L "sonvex-idle-$$" -f /dev/null)
trap '"${TM[@]}" kill-server 2>/dev/null; cleanup' EXIT
"${TM[@]}" new-session -d -s idle -x 120 -y 40 "TERM=xterm-256color '$TUI' --port 18554"
wait_for 30 test -s "$CFG/mode.lock" || { echo "sonvex-tui did not start" >&2; exit 1; }
PID=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$CFG/mode.lock")
# Let start-up settle (first frames, the first log lines drained).
sleep 3
ticks() { awk '{print $14 + $15}' "/proc/$PID/task/$PID/stat"; }
HZ=$(getconf CLK_TCK)
t0=$(ticks)
s0=$(date +%s%N)
sleep "$WINDOW"
t1=$(ticks)
s1=$(date +%s%N)
python3 - "$t0" "$t1" "$s0" "$s1" "$HZ" <<'PY'
import sys
t0, t1, s0, s1, hz = map(int, sys.argv[1:])
cpu = (t1 - t0) / hz
wall = (s1 - s0) / 1e9
print(f"screen loop thread: {cpu:.2f} s CPU over {wall:.1f} s = {100 * cpu / wall:.3f} % of one core")
PY
"${TM[@]}" send-keys -t idle q
