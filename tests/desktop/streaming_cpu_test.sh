#!/usr/bin/env bash
# A phone streaming speech to the program with its main window shown keeps the program
# and its web processes under 12 % of one core together on software rendering: the CPU
# seconds they used over a span of a fixed number of levels, against the span's length.
# The level ring and the meters draw at the rate of the levels at most, so a voice that
# never holds still must not make the page repaint at the frame rate (which costs twice
# the ceiling and more). A span above the ceiling is measured once more: a busy machine
# may spoil one span, a page that repaints too often spoils both. The levels come to the
# page no faster than its ring may draw them: a span's levels take LEVEL_MS each at least.
# With the window hidden, the events thread is not woken for levels nobody sees.
# SONVEX_BINARY_DIR names the build.
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (the speech fixture needs it)" >&2; exit 1; }
done
CEILING_PERCENT=12
# Levels reach the page five times a second at most, two and a half without a GPU (no
# render node): every one the ring draws is a repaint.
LEVEL_MS=400
compgen -G '/dev/dri/renderD*' >/dev/null && LEVEL_MS=200
SPAN_LEVELS=$((18000 / LEVEL_MS)) # about 18 s of levels
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT


espeak-ng -w "$T/phrase.wav" "Testing one two three. The quick brown fox jumps over the lazy dog, \
  and a phone streams this voice to the desktop program." &&
  sox "$T/phrase.wav" -r 48000 -c 1 -b 16 "$T/phrase48.wav" pad 0 0.4 &&
  sox "$T/phrase48.wav" "$T/speech.wav" repeat 60 || { fail "the speech fixture could not be made"; finish; }

app_start || { fail "the program did not start"; finish; }
main_returning_en || { fail "the page did not come back after the reload"; finish; }
tray click "Start Streaming"
main_status "Waiting for Device..." || { fail "the server did not start"; finish; }
nsenter -t "$APP_PID" -n "$SIM" --port 8554 --duration 600 --wav "$T/speech.wav" >"$T/phone.out" 2>&1 &
P+=($!)
main_status "Receiving Audio" || { fail "the phone did not stream: $(cat "$T/phone.out")"; finish; }
hook eval main "window.__levels = 0; window.__sonvex.listen('audio-level', () => window.__levels++); return 1;" >/dev/null
# The page has settled into streaming once the ring is there, levels keep coming and the
# animations of the start (the window's, the stop button's glow) have ended.
hook wait main "document.querySelector('.audio-ring') && window.__levels >= 20 &&
  document.getAnimations().every((a) => a.playState !== 'running')" 120 >/dev/null ||
  { fail "no level ring, no levels or no end of the animations while streaming"; finish; }

# Nothing rewrites what did not change: the port field keeps the value it shows.
hook eval main "const field = document.querySelector('.port-field');
  const own = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
  window.__portWrites = 0;
  Object.defineProperty(field, 'value', { configurable: true, get() { return own.get.call(this); },
    set(v) { window.__portWrites++; own.set.call(this, v); } });
  return 1;" >/dev/null || fail "no port field"
# span_percent: the share of one core that the program and its web processes took over
# the next SPAN_LEVELS levels. The page answers once they have come, without polling
# meanwhile (a poll would be work of its own in the span).
span_percent() {
  local pids ticks_before start ticks nanos share
  mapfile -t pids < <(tree_pids "$APP_PID")
  ticks_before=$(jiffies "${pids[@]}")
  start=$(date +%s%N)
  hook eval main "await new Promise((done) => { let left = $SPAN_LEVELS;
    window.__sonvex.listen('audio-level', () => { if (--left === 0) done(); }); }); return 1;" >/dev/null ||
    return 1
  ticks=$(($(jiffies "${pids[@]}") - ticks_before))
  nanos=$(($(date +%s%N) - start))
  share=$("$PY" -c "import sys; t, n, hz = map(float, sys.argv[1:]); print(f'{100 * t / hz / (n / 1e9):.1f}')" \
    "$ticks" "$nanos" "$(getconf CLK_TCK)")
  echo "streaming, shown: $share % of one core over $((nanos / 1000000)) ms (${#pids[@]} processes)" >&2
  echo "$share $((nanos / 1000000))"
}
above_ceiling() { "$PY" -c "import sys; sys.exit(0 if float(sys.argv[1]) > float(sys.argv[2]) else 1)" "$1" "$CEILING_PERCENT"; }
readings=()
for attempt in 1 2; do
  read -r percent span_ms < <(span_percent) || { fail "the levels stopped coming"; finish; }
  readings+=("$percent %")
  ((span_ms >= (SPAN_LEVELS - 2) * LEVEL_MS)) ||
    fail "$SPAN_LEVELS levels reached the page within $span_ms ms: more than one per $LEVEL_MS ms"
  above_ceiling "$percent" || break
done
above_ceiling "$percent" &&
  fail "streaming with the window shown took more than the ceiling of $CEILING_PERCENT % of a core: ${readings[*]}"
expect "port field writes while streaming" 0 "$(hook eval main 'return window.__portWrites;' | tr -d '"')"

# Hidden, no window shows the level, so the audio thread leaves the events thread asleep:
# over five metrics (which a hidden page still gets, one a second) it wakes a few times at
# most, where levels alone would wake it eight times a second. Shown again, levels come.
events_wakes() {
  local task
  for task in /proc/"$APP_PID"/task/*; do
    [[ $(cat "$task/comm" 2>/dev/null) == sonvex-events ]] &&
      awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status"
  done
}
main_shown() { hook windows | grep -q "\"label\": \"main\", \"visible\": $1"; }
tray click "Hide App"
wait_until 30 main_shown false || { fail "the window did not hide"; finish; }
wakes=$(events_wakes)
[[ -n $wakes ]] || { fail "no sonvex-events thread while streaming"; finish; }
hook eval main "await new Promise((done) => { let left = 5;
  window.__sonvex.listen('audio-metrics', () => { if (--left === 0) done(); }); }); return 1;" >/dev/null ||
  { fail "no metrics reached the hidden page"; finish; }
wakes=$(($(events_wakes) - wakes))
((wakes <= 5)) || fail "the events thread woke $wakes times over five metrics while no window showed the level"
levels=$(hook eval main 'return window.__levels;' | tr -d '"')
tray click "Show App"
wait_until 30 main_shown true || { fail "the window did not show again"; finish; }
hook wait main "window.__levels >= $levels + 3" 60 >/dev/null || fail "no levels after the window was shown again"
app_stop
finish
