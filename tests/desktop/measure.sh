#!/usr/bin/env bash
# Figures of the desktop program under a private session (not a ctest):
#   first paint    start to the main page's page_ready, median of 5 starts
#   bridge         get_system_accent_color 1000 times from the page: median, p99
#   idle           main window hidden, server stopped, 60 s: CPU of sonvex and its
#                  WebKit processes together, in % of one core
#   spectrum       100 events per second to two windows for 10 s: CPU of the main
#                  thread, and the events still queued afterwards
# Usage: measure.sh [IDLE_SECONDS]   (SONVEX_BINARY_DIR names the build, default ./build)
set -u
. "$(dirname "$0")/lib.sh"
IDLE=${1:-60}
session_start || exit 1
trap 'session_stop' EXIT
TICKS=$(getconf CLK_TCK)


paints=()
for i in 1 2 3 4 5; do
  app_start || exit 1
  paints+=("$(hook windows | "$PY" -c 'import json,sys
for l in sys.stdin:
    w = json.loads(l)
    if w["label"] == "main": print(w["ready_ms"])')")
  if ((i < 5)); then app_stop; fi
done
echo "first paint (ms): ${paints[*]}; median $(printf '%s\n' "${paints[@]}" | sort -n | sed -n 3p)"

hook eval main "
  const times = [];
  for (let i = 0; i < 1000; i++) {
    const t = performance.now();
    await window.__sonvex.invoke('get_system_accent_color', {});
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  return 'bridge round trip (ms): median ' + times[500].toFixed(3) + ', p99 ' + times[990].toFixed(3);" | tr -d '"'

invoke hide_main_window >/dev/null
pids=($(tree_pids "$APP_PID"))
before=$(jiffies "${pids[@]}")
sleep "$IDLE"
after=$(jiffies "${pids[@]}")
"$PY" -c "import sys; b, a, secs, n, t = map(int, sys.argv[1:6]); print(f'idle, hidden, stopped ({secs} s, {n} processes): {100 * (a - b) / t / secs:.2f} % of one core')" \
  "$before" "$after" "$IDLE" "${#pids[@]}" "$TICKS"

invoke show_main_window >/dev/null
invoke open_settings_window "{title: 'Settings'}" >/dev/null
wait_until 60 page_ready settings
hook wait settings "window.__sonvex !== undefined" 60
for label in main settings; do
  hook eval "$label" "window.__n = 0; window.__sonvex.listen('audio-spectrum', () => window.__n++); return 1;" >/dev/null
done
SPECTRUM=$("$PY" -c 'import json; print(json.dumps({"raw": [0.5] * 64, "processed": [0.25] * 64}))')
before=$(thread_jiffies "$APP_PID")
start=$(date +%s.%N)
hook raw "{\"op\":\"emit\",\"event\":\"audio-spectrum\",\"payload\":$SPECTRUM,\"count\":1000,\"rate\":100}" >/dev/null
end=$(date +%s.%N)
after=$(thread_jiffies "$APP_PID")
queued=$(hook raw '{"op":"queued","label":"main"}')
got_main=$(hook eval main 'return window.__n;')
got_settings=$(hook eval settings 'return window.__n;')
"$PY" -c "import sys; b,a,s,e,t=map(float,sys.argv[1:6]); print(f'spectrum 100/s to two windows: main thread {100*(a-b)/t/(e-s):.2f} % of one core over {e-s:.1f} s')" \
  "$before" "$after" "$start" "$end" "$TICKS"
echo "spectrum delivered: main $got_main, settings $got_settings of 1000; still queued: $queued"
app_stop
