#!/usr/bin/env bash
# Figures of the desktop program (not a ctest):
#   states         idle, listening ("Waiting for Device...") and streaming (a simulated
#                  phone), each with the main window shown and hidden, and streaming with
#                  it minimised (with openbox installed; minimising needs a window
#                  manager), STATE_SECONDS each:
#                  CPU of sonvex and all its WebKit processes together in % of one core
#                  (and of sonvex, of the web processes), their resident and proportional
#                  memory (RSS, PSS), the output underruns logged meanwhile; the streaming
#                  shown span begins with the opening of the hidden window
#   settings       memory with the settings window open, and 10 s after it was closed
#   memory         main window shown, MEMORY_SECONDS (0 skips it): resident memory of the
#                  WebKit web process at the start, each minute and the end, and its growth
#   slider drag    the gain slider of the settings window dragged with the pointer for
#                  2 s: updates sent, CPU of sonvex's main thread and of the web processes
#   threads        streaming hidden and shown: each thread of sonvex and its web
#                  processes that used CPU, with its share of a core and its wake-ups
#                  (voluntary context switches) a second
# The phone sends speech (espeak-ng, looped), whose level changes all the time as a
# voice's does; SIGNAL=tone sends phone-sim's steady tone instead.
# Usage: measure_streaming.sh [STATE_SECONDS [MEMORY_SECONDS]]
#        (SONVEX_BINARY_DIR names the build, default ./build; APP another program)
set -u
. "$(dirname "$0")/lib.sh"
STATE=${1:-60}
MEMORY=${2:-600}
SIGNAL=${SIGNAL:-speech}
command -v xdotool >/dev/null || { echo "xdotool is missing" >&2; exit 1; }
if [[ $SIGNAL == speech ]]; then
  for tool in espeak-ng sox; do command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }; done
fi
session_start || exit 1
trap 'session_stop' EXIT
if command -v openbox >/dev/null; then
  openbox >"$T/openbox.log" 2>&1 &
  P+=($!)
fi
TICKS=$(getconf CLK_TCK)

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
pss_kb() {
  local total=0 pid kb
  for pid in "$@"; do
    kb=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup 2>/dev/null) && total=$((total + ${kb:-0}))
  done
  echo "$total"
}
percent() { "$PY" -c "import sys; d, secs, t = map(float, sys.argv[1:4]); print(f'{100 * d / t / secs:.2f}')" "$@" "$TICKS"; }
underruns() { grep -c "Output underrun" "$LOG" 2>/dev/null || true; }
window_is() {
  "$PY" "$SESSION_DIR/hook.py" --socket "$T/hook.sock" windows | grep -q "\"label\": \"main\", \"visible\": $1"
}
memory_of_all() {
  local all
  mapfile -t all < <(tree_pids "$APP_PID")
  echo "RSS $(($(rss_kb "${all[@]}") / 1024)) MB, PSS $(($(pss_kb "${all[@]}") / 1024)) MB (${#all[@]} processes)"
}

# thread_counts: "tid process:thread ticks wakes" for each thread of the program's tree.
thread_counts() {
  local pid task stat name wakes
  for pid in $(tree_pids "$APP_PID"); do
    for task in /proc/"$pid"/task/*; do
      stat=$(cat "$task/stat" 2>/dev/null) && name=$(tr ' ' _ <"$task/comm" 2>/dev/null) || continue
      # The main thread carries the program's name, as unnamed threads do.
      [[ ${task##*/} == "$pid" ]] && name=main
      wakes=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null)
      stat=${stat##*) }
      set -- $stat
      [[ -n $wakes ]] && echo "${task##*/} $(tr ' ' _ <"/proc/$pid/comm"):$name $((${12} + ${13})) $wakes"
    done
  done | sort
}
# thread_rows NAME BEFORE AFTER SECONDS: the threads that used CPU between two counts.
THREADS=()
thread_rows() {
  THREADS+=("$1:")
  mapfile -t -O "${#THREADS[@]}" THREADS < <(join "$2" "$3" | awk -v s="$4" -v hz="$TICKS" '
    $6 > $3 { printf "  %-34s %6.2f %% %7.1f wake-ups/s\n", $2, 100 * ($6 - $3) / hz / s, ($7 - $4) / s }' |
    sort -k2 -rn)
}

# measure_state NAME [SECONDS]: one row of the table over SECONDS (STATE) seconds.
ROWS=()
measure_state() {
  local pids webs before after app_before app_after web_before web_after runs span=${2:-$STATE}
  mapfile -t pids < <(tree_pids "$APP_PID")
  mapfile -t webs < <(web_pids)
  runs=$(underruns)
  before=$(jiffies "${pids[@]}")
  app_before=$(jiffies "$APP_PID")
  web_before=$(jiffies "${webs[@]}")
  sleep "$span"
  after=$(jiffies "${pids[@]}")
  app_after=$(jiffies "$APP_PID")
  web_after=$(jiffies "${webs[@]}")
  ROWS+=("$(printf '%-30s %8s %8s %8s %8s %8s %9s' "$1" "$(percent $((after - before)) "$span")" \
    "$(percent $((app_after - app_before)) "$span")" "$(percent $((web_after - web_before)) "$span")" \
    "$(($(rss_kb "${pids[@]}") / 1024))" "$(($(pss_kb "${pids[@]}") / 1024))" "$(($(underruns) - runs))")")
  echo "${ROWS[-1]}"
}
# show_window [NAME]: shows the window; with NAME, the first REVEAL seconds after it
# (the page painted whole again) are a row of their own, apart from the steady state.
REVEAL=10
show_window() {
  tray click "Show App"
  wait_until 30 window_is true || { echo "the window did not show" >&2; exit 1; }
  [[ -n ${1:-} ]] && measure_state "$1, first $REVEAL s" "$REVEAL"
}
hide_window() {
  tray click "Hide App"
  wait_until 30 window_is false || { echo "the window did not hide" >&2; exit 1; }
}

app_start || exit 1
main_returning_en || { echo "the page did not come back after the reload" >&2; exit 1; }
PORT=8554
echo "states over $STATE s each: CPU in % of one core; memory in MB of sonvex and its WebKit processes"
printf '%-30s %8s %8s %8s %8s %8s %9s\n' state all sonvex web RSS PSS underruns
sleep 5
measure_state "idle, shown"
hide_window
measure_state "idle, hidden"
tray click "Start Streaming"
main_status "Waiting for Device..." || exit 1
measure_state "listening, hidden"
show_window "listening, shown"
measure_state "listening, shown"
SECONDS_STREAMED=$((7 * STATE + MEMORY + 600))
SOURCE=()
if [[ $SIGNAL == speech ]]; then
  espeak-ng -w "$T/phrase.wav" "Testing one two three. The quick brown fox jumps over the lazy dog, \
    and a phone streams this voice to the desktop program while it measures itself." &&
    sox "$T/phrase.wav" -r 48000 -c 1 -b 16 "$T/phrase48.wav" pad 0 0.4 &&
    sox "$T/phrase48.wav" "$T/speech.wav" repeat $((SECONDS_STREAMED / 5)) ||
    { echo "the speech file could not be made" >&2; exit 1; }
  SOURCE=(--wav "$T/speech.wav")
fi
nsenter -t "$APP_PID" -n "$SIM" --port "$PORT" --duration "$SECONDS_STREAMED" "${SOURCE[@]}" >"$T/phone.out" 2>&1 &
P+=($!)
main_status "Receiving Audio" || { echo "the phone did not stream: $(cat "$T/phone.out")" >&2; exit 1; }
hook eval main "window.__levels = 0; window.__sonvex.listen('audio-level', () => window.__levels++); return 1;" >/dev/null
hide_window
levels=$(hook eval main 'return window.__levels;')
thread_counts >"$T/threads.0"
measure_state "streaming, hidden"
thread_counts >"$T/threads.1"
levels=$(($(hook eval main 'return window.__levels;') - levels))
show_window "streaming, shown"
thread_counts >"$T/threads.2"
measure_state "streaming, shown"
thread_counts >"$T/threads.3"
thread_rows "streaming, hidden" "$T/threads.0" "$T/threads.1" "$STATE"
thread_rows "streaming, shown" "$T/threads.2" "$T/threads.3" "$STATE"
if pgrep -x openbox >/dev/null; then
  hook eval main "await window.__sonvex.invoke('minimize_main_window'); return 1;" >/dev/null
  if wait_until 30 sh -c "\"$PY\" '$SESSION_DIR/hook.py' --socket '$T/hook.sock' windows | grep -q '\"minimized\": true'"; then
    measure_state "streaming, minimised"
  else
    echo "streaming, minimised: the window did not minimise"
  fi
  hook eval main "await window.__sonvex.invoke('show_main_window'); return 1;" >/dev/null
else
  echo "streaming, minimised: not measured (no window manager; install openbox)"
fi
echo "level events that reached the hidden page: $levels in $STATE s"
echo "threads (process:thread, % of one core, wake-ups a second):"
printf '%s\n' "${THREADS[@]}"

# --- the settings window's memory ---------------------------------------------------------
opened=$(memory_of_all)
hook eval main "document.querySelector('[data-action=settings]').click(); return 1;" >/dev/null
wait_until 60 page_ready settings || exit 1
hook wait settings "document.documentElement.dataset.view === 'settings'" 60 || exit 1
sleep 5
open_memory=$(memory_of_all)
hook eval settings "setTimeout(() => window.__sonvex.shell('window_destroy', {}), 0); return 1;" >/dev/null
wait_until 30 sh -c "! \"$PY\" '$SESSION_DIR/hook.py' --socket '$T/hook.sock' windows | grep -q '\"label\": \"settings\"'" ||
  { echo "the settings window was not destroyed" >&2; exit 1; }
sleep 10
echo "settings window: before $opened; open $open_memory; 10 s after closing $(memory_of_all)"

# --- memory with the window shown ---------------------------------------------------
if ((MEMORY > 0)); then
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
fi

# --- slider drag ------------------------------------------------------------------------
open_settings_section audio '[data-section-body="audio"] .gain-card input' || exit 1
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
