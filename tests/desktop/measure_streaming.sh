#!/usr/bin/env bash
# Figures of the desktop program while a simulated phone streams (not a ctest):
#   hidden         main window hidden from the tray, 60 s: CPU of sonvex and its WebKit
#                  processes together, in % of one core, and the level events it got
#   memory         main window shown, 10 minutes: resident memory of the WebKit web
#                  process at the start, each minute and the end, and its growth
#   slider drag    the gain slider of the settings window dragged with the pointer for
#                  2 s: updates sent, CPU of sonvex's main thread and of the web processes
# Usage: measure_streaming.sh [HIDDEN_SECONDS [MEMORY_SECONDS]]
#        (SONVEX_BINARY_DIR names the build, default ./build)
set -u
. "$(dirname "$0")/lib.sh"
HIDDEN=${1:-60}
MEMORY=${2:-600}
command -v xdotool >/dev/null || { echo "xdotool is missing" >&2; exit 1; }
session_start || exit 1
trap 'session_stop' EXIT
TICKS=$(getconf CLK_TCK)

tree_pids() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree_pids "$child"; done
}
jiffies() {
  local total=0 pid stat
  for pid in "$@"; do
    stat=$(cat /proc/"$pid"/stat 2>/dev/null) || continue
    stat=${stat##*) }
    set -- $stat
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
thread_jiffies() {
  local stat
  stat=$(cat /proc/"$1"/task/"$1"/stat) && stat=${stat##*) } && set -- $stat && echo $((${12} + ${13}))
}
web_pids() {
  local pid
  for pid in $(tree_pids "$APP_PID"); do
    [[ $(cat /proc/"$pid"/comm 2>/dev/null) == WebKitWebProces* ]] && echo "$pid"
  done
}
rss_kb() {
  local total=0 pid kb
  for pid in "$@"; do
    kb=$(awk '/^VmRSS:/ {print $2}' /proc/"$pid"/status 2>/dev/null) && total=$((total + ${kb:-0}))
  done
  echo "$total"
}
percent() { "$PY" -c "import sys; d, secs, t = map(float, sys.argv[1:4]); print(f'{100 * d / t / secs:.2f}')" "$@" "$TICKS"; }

app_start || exit 1
main_returning_en || { echo "the page did not come back after the reload" >&2; exit 1; }
PORT=8554
tray click "Start Streaming"
main_status "Waiting for Device..." || exit 1
nsenter -t "$APP_PID" -n "$SIM" --port "$PORT" --duration $((HIDDEN + MEMORY + 600)) >"$T/phone.out" 2>&1 &
P+=($!)
main_status "Receiving Audio" || { echo "the phone did not stream: $(cat "$T/phone.out")" >&2; exit 1; }
hook eval main "window.__levels = 0; window.__sonvex.listen('audio-level', () => window.__levels++); return 1;" >/dev/null

# --- hidden -------------------------------------------------------------------------
tray click "Hide App"
wait_until 30 sh -c "\"$PY\" '$SESSION_DIR/hook.py' --socket '$T/hook.sock' windows | grep -q '\"label\": \"main\", \"visible\": false'" ||
  { echo "the window did not hide" >&2; exit 1; }
mapfile -t pids < <(tree_pids "$APP_PID")
mapfile -t webs < <(web_pids)
levels=$(hook eval main 'return window.__levels;')
before=$(jiffies "${pids[@]}")
app_before=$(jiffies "$APP_PID")
main_before=$(thread_jiffies "$APP_PID")
web_before=$(jiffies "${webs[@]}")
sleep "$HIDDEN"
after=$(jiffies "${pids[@]}")
app_after=$(jiffies "$APP_PID")
main_after=$(thread_jiffies "$APP_PID")
web_after=$(jiffies "${webs[@]}")
levels=$(($(hook eval main 'return window.__levels;') - levels))
echo "hidden, streaming ($HIDDEN s, ${#pids[@]} processes): $(percent $((after - before)) "$HIDDEN") % of one core in all;" \
  "sonvex $(percent $((app_after - app_before)) "$HIDDEN") % (its main thread $(percent $((main_after - main_before)) "$HIDDEN") %)," \
  "web process $(percent $((web_after - web_before)) "$HIDDEN") %;" \
  "$levels level events reached the page ($(awk -v n="$levels" -v s="$HIDDEN" 'BEGIN { printf "%.0f", n ? 1000 * s / n : 0 }') ms apart)"

# --- memory with the window shown ---------------------------------------------------
tray click "Show App"
wait_until 30 sh -c "\"$PY\" '$SESSION_DIR/hook.py' --socket '$T/hook.sock' windows | grep -q '\"label\": \"main\", \"visible\": true'" ||
  { echo "the window did not show" >&2; exit 1; }
main_status "Receiving Audio" || exit 1
mapfile -t webs < <(web_pids)
start_kb=$(rss_kb "${webs[@]}")
peak_kb=$start_kb
samples=()
for ((elapsed = 10; elapsed <= MEMORY; elapsed += 10)); do
  sleep 10
  now_kb=$(rss_kb "${webs[@]}")
  ((now_kb > peak_kb)) && peak_kb=$now_kb
  ((elapsed % 60 == 0)) && samples+=("$((now_kb / 1024))")
done
end_kb=$(rss_kb "${webs[@]}")
echo "shown, streaming ($MEMORY s, ${#webs[@]} web processes): resident memory $((start_kb / 1024)) MB at the start," \
  "$((end_kb / 1024)) MB at the end (peak $((peak_kb / 1024)) MB), growth $(((end_kb - start_kb) / 1024)) MB;" \
  "each minute: ${samples[*]} MB"

# --- slider drag ------------------------------------------------------------------------
hook eval main "document.querySelector('[data-action=settings]').click(); return 1;" >/dev/null
settled='document.getAnimations().every((a) => a.playState !== "running")'
wait_until 60 page_ready settings || exit 1
hook wait settings "document.documentElement.dataset.view === 'settings' && $settled" 60 || exit 1
hook eval settings "document.querySelector('.settings-nav-item[data-id=\"audio\"]').click(); return 1;" >/dev/null
hook wait settings "document.querySelector('[data-section-body=\"audio\"] .gain-card input') && $settled" 30 || exit 1
# The page sends one whole record per value change; the back end saves settings.json.
hook eval settings "const input = document.querySelector('.gain-card input'); window.__changes = 0;
  let last = input.value;
  input.addEventListener('input', () => { if (input.value !== last) window.__changes++; last = input.value; });
  return 1;" >/dev/null
"$PY" "$SESSION_DIR/count_writes.py" "$CFG/sonvex" settings.json >"$T/writes" 2>"$T/writes.err" &
WRITES=$!
P+=("$WRITES")
wait_until 30 grep -q ready "$T/writes.err" || { echo "no write counter: $(cat "$T/writes.err")" >&2; exit 1; }
read -r left top width height < <(hook eval settings "const r = document.querySelector('.gain-card input').getBoundingClientRect();
  return [window.screenX + r.x, window.screenY + r.y, r.width, r.height].map(Math.round).join(' ');" | tr -d '"')
y=$((top + height / 2))
mapfile -t webs < <(web_pids)
# The same span without a drag first: the settings page draws the spectrum meanwhile.
main_before=$(thread_jiffies "$APP_PID")
web_before=$(jiffies "${webs[@]}")
sleep 2
main_quiet=$(($(thread_jiffies "$APP_PID") - main_before))
web_quiet=$(($(jiffies "${webs[@]}") - web_before))
moves=(mousemove "$((left + 4))" "$y" mousedown 1)
for step in $(seq 1 100); do
  moves+=(sleep 0.02 mousemove "$((left + 4 + (width - 8) * step / 100))" "$y")
done
moves+=(mouseup 1)
main_before=$(thread_jiffies "$APP_PID")
web_before=$(jiffies "${webs[@]}")
start=$(date +%s.%N)
xdotool "${moves[@]}"
end=$(date +%s.%N)
main_after=$(thread_jiffies "$APP_PID")
web_after=$(jiffies "${webs[@]}")
hook eval settings "return 1;" >/dev/null
changes=$(hook eval settings 'return window.__changes;')
kill -TERM "$WRITES"
wait_until 30 test -s "$T/writes"
secs=$("$PY" -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$start" "$end")
ms() { echo $(($1 * 1000 / TICKS)); }
echo "slider drag ($secs s): $changes value changes sent as updates, $(cat "$T/writes") writes of settings.json;" \
  "sonvex main thread $(ms $((main_after - main_before))) ms, web process $(ms $((web_after - web_before))) ms" \
  "(2 s without a drag: $(ms "$main_quiet") ms and $(ms "$web_quiet") ms)"
app_stop
