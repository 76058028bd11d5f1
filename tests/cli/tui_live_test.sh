#!/usr/bin/env bash
# sonvex-tui's Dashboard while a simulated phone streams a tone, then silence,
# then leaves, in a 120x40 tmux pane: the input-level graph ends with the newest
# value at its right edge (silence shows there soon after the tone stops), the
# connection panel keeps its "Local IPs" row with a phone at 120x40 and 80x24,
# the help line's tail is never a thread's set-up line, and once the phone has
# gone the metrics panel no longer shows its figures, nor does the next phone's
# first report.
# Runs in a network namespace of its own; needs the private PulseAudio daemon
# of ./dev test.
# Usage: tui_live_test.sh SONVEX_TUI PHONE_SIM
if [[ -z "${SONVEX_TEST_PULSE:-}" ]]; then
  echo "SKIP: no private PulseAudio daemon (run through ./dev test)"
  exit 77
fi
command -v tmux >/dev/null || { echo "SKIP: tmux not installed"; exit 77; }
if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  fi
  echo "SKIP: cannot create a network namespace"
  exit 77
fi
. "$(dirname "$0")/tui_lib.sh" "$1"
PHONE_SIM=$2
PORT=18554
ui_language en
open_pane main
keys() { "${TM[@]}" send-keys -t main "$@"; }

# cell ROW COLUMN: the character at a 1-based row and column of the pane.
cell() {
  screen main | python3 -c 'import sys; rows = sys.stdin.read().split("\n"); r, c = int(sys.argv[1]), int(sys.argv[2])
row = rows[r - 1] if r <= len(rows) else ""
print(row[c - 1] if c <= len(row) else " ")' "$1" "$2"
}
# At 120x40 the level graph's inside is rows 14 to 16, columns 3 to 58; the
# caption is row 18. Its right edge is column 58; silence draws a blank there.
EDGE=58
edge_bottom() { cell 16 "$EDGE"; }
caption() { line main 18 | sed -n 's/^  \([0-9]*\)%.*/\1/p'; }
tone_at_edge() {
  [[ $(caption) -gt 0 && $(edge_bottom) =~ [▁▂▃▄▅▆▇█] ]]
}
silence_shown() { [[ $(caption) == 0 ]]; }
silence_at_edge() {
  local c
  c=$(edge_bottom)
  [[ $(caption) == 0 && $c == " " ]]
}

# A tone of 9 s, then the silence past the file's end until 15 s.
python3 - "$T/tone.wav" <<'PY'
import math, struct, sys, wave
rate = 48000
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(b"".join(struct.pack("<h", int(6500 * math.sin(2 * math.pi * 440 * i / rate)))
                           for i in range(9 * rate)))
PY

start_tui main "" --port "$PORT"
wait_screen main "Server: running" "start"
"$PHONE_SIM" --port "$PORT" --wav "$T/tone.wav" --duration 15 --bitrate 128000 >"$T/phone.out" 2>&1 &
PHONE=$!
PIDS+=("$PHONE")
wait_screen main "│  Device     ● Sonvex Android" "connected device"
# The threads started for the connection log how they were set up; none of
# that is news for the help line's tail.
thread_tail() { [[ $(line main 40) == *"·  [inf] [Thread]"* ]]; }
thread_tail && fail "the help line shows a thread's set-up: $(line main 40)"
wait_for 20 tone_at_edge || fail "the tone never reached the graph's right edge: $(screen main | sed -n 13,18p)"

thread_tail && fail "the help line shows a thread's set-up: $(line main 40)"

# --- with a phone the connection panel keeps the address -----------------------
shows main "│  Local IPs  127.0.0.1" || fail "120x40 with a phone: no Local IPs row: $(screen main)"
redrawn_has() {
  keys x
  shows main "$1"
}
"${TM[@]}" resize-window -t main -x 80 -y 24
wait_for 10 redrawn_has "│  Local IPs  127.0.0.1" || fail "80x24 with a phone: no Local IPs row: $(screen main)"
shows main "● Sonvex Android  12 ms" || fail "80x24: the latency did not join the device line: $(screen main)"
"${TM[@]}" resize-window -t main -x 120 -y 40
wait_for 10 redrawn_has "│  Latency    12 ms" || fail "back at 120x40: $(screen main)"

# --- the graph is live: silence shows at its right edge -------------------------
wait_for 25 silence_shown || fail "the caption never read 0%: $(line main 18)"
began=$(date +%s%N)
wait_for 5 silence_at_edge || fail "0% in the caption but the graph's right edge still shows [$(edge_bottom)]:
$(screen main | sed -n 13,18p)"
echo "silence at the right edge $((($(date +%s%N) - began) / 1000000)) ms after the caption read 0%"
# Columns left of the edge still show the tone: the graph moves, it is not cleared.
graph=$(screen main | sed -n 14,16p)
[[ $graph == *[▁▂▃▄▅▆▇█]* ]] || fail "the tone vanished from the whole graph at once: $graph"

# --- the phone leaves: its figures go ----------------------------------------------
shows main "  Sample rate 48000 Hz" || fail "no metrics while streaming: $(screen main)"
wait "$PHONE" 2>/dev/null
wait_screen main "│  Device     Not connected - open Son" "after the phone left"
wait_screen main "│  Connect from phone at" "the metrics panel after the phone left"
for stale in "Sample rate" "Bitrate" "Packet loss" "Jitter"; do
  shows main "  $stale " && fail "the metrics panel still shows [$stale] after the phone left: $(screen main)"
done
[[ $(caption) == 0 ]] || fail "the level caption after the phone left: $(line main 18)"

# --- the next phone's first figures are its own, not the last session's ------------
"$PHONE_SIM" --port "$PORT" --tone 440 --bitrate 12000 --duration 6 >"$T/phone2.out" 2>&1 &
PHONE=$!
PIDS+=("$PHONE")
seen=()
own_bitrate() {
  local s
  s=$(screen main)
  [[ $s =~ \ \ Bitrate\ +([0-9]+)\ kbps ]] || return 1
  seen+=("${BASH_REMATCH[1]}")
  ((BASH_REMATCH[1] >= 5 && BASH_REMATCH[1] < 40))
}
wait_for 20 own_bitrate || fail "the second phone's bitrate never showed: $(screen main | grep Bitrate)"
for kbps in "${seen[@]}"; do
  ((kbps < 100)) || fail "the second phone's metrics showed the first one's bitrate: ${seen[*]} kbps"
done
echo "bitrates shown as the second phone connected: ${seen[*]} kbps"
kill -TERM "$PHONE"
wait "$PHONE" 2>/dev/null
quit main
expect "quit rc" 0 "$(cat "$T/main.rc")"
finish
