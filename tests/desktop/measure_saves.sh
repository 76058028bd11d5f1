#!/usr/bin/env bash
# Figures of the desktop program's saves (not a ctest): the settings window's gain
# slider dragged with the pointer through 100 steps in about 2 s, with strace on the
# program's own threads: the writes of settings.json, and the fsync calls and their
# time on the GTK main thread and on the others.
# Usage: measure_saves.sh (SONVEX_BINARY_DIR names the build, default ./build)
set -u
. "$(dirname "$0")/lib.sh"
command -v xdotool >/dev/null || { echo "xdotool is missing" >&2; exit 1; }
command -v strace >/dev/null || { echo "strace is missing" >&2; exit 1; }
session_start || exit 1
trap 'session_stop' EXIT
app_start || exit 1
open_settings_section audio '.gain-card input.md3-slider' || exit 1
wait_until 30 test -s "$CFG/sonvex/settings.json" || exit 1

"$PY" "$SESSION_DIR/count_writes.py" "$CFG/sonvex" settings.json >"$T/writes" 2>"$T/writes.err" &
COUNTER=$!
P+=("$COUNTER")
wait_until 30 grep -q ready "$T/writes.err" || exit 1
# Threads of the program only: its web processes are not followed.
strace -f -qq -T -e trace=fsync,fdatasync -o "$T/strace" -p "$APP_PID" 2>/dev/null &
TRACER=$!
P+=("$TRACER")
sleep 1 # strace reports nothing when it has attached
started=$(date +%s%N)
shown=$(drag_gain_slider)
near() { "$PY" -c 'import json,sys; sys.exit(0 if abs(json.load(open(sys.argv[1]))["gain"] - float(sys.argv[2])) < 1e-6 else 1)' "$CFG/sonvex/settings.json" "$shown" 2>/dev/null; }
wait_until 30 near || echo "the last value was not stored" >&2
took_ms=$((($(date +%s%N) - started) / 1000000))
sleep 1 # the saves' fsyncs reach the trace
kill -INT "$TRACER"
wait "$TRACER" 2>/dev/null
kill -TERM "$COUNTER"
wait "$COUNTER" 2>/dev/null
echo "settings.json writes: $(cat "$T/writes") in $took_ms ms"
"$PY" - "$T/strace" "$APP_PID" <<'EOF'
import re, sys
main = sys.argv[2]
calls = {"main": [], "other": []}
for line in open(sys.argv[1]):
    m = re.match(r"(\d+)\s+f(?:data)?sync\(.*<([\d.]+)>$", line.strip())
    if m:
        calls["main" if m[1] == main else "other"].append(float(m[2]) * 1000)
for who, times in calls.items():
    total = sum(times)
    longest = max(times, default=0.0)
    print(f"fsync on the {who} thread(s): {len(times)} calls, {total:.1f} ms in all, longest {longest:.1f} ms")
EOF
app_stop
