#!/usr/bin/env bash
# sonvex-tui's Dashboard and settings tabs end to end in a 120x40 tmux pane: the
# idle panels and their row sets, a simulated phone streaming over TCP (and
# over UDP with packets left out), a gain step heard in the virtual
# microphone, and the Audio, Chain and Connection edits with what they write
# to settings.json and server.json, errors included. Every run starts without
# settings.json and server.json. Runs in a network namespace of its own, so
# nothing leaves loopback; needs the private PulseAudio daemon of ./dev test.
# Usage: tui_dashboard_test.sh SONVEX_TUI PHONE_SIM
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
# fresh_start: no settings.json, no server.json, the program on the Dashboard.
fresh_start() {
  rm -rf "$CFG/settings.json" "$CFG/server.json"
  start_tui main "" --port "$PORT"
  wait_screen main "Server: running" "start"
}
# json FILE EXPRESSION: the expression over the file's JSON value d, printed.
json() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2" 2>/dev/null; }
# region TOP BOTTOM FIRST LAST: the pane's lines TOP..BOTTOM (1-based), columns
# FIRST..LAST (1-based, by character).
region() {
  local t=$1 b=$2 f=$3 l=$4 i=0 x rows=()
  while IFS= read -r x; do
    ((++i > b)) && break
    ((i >= t)) && rows+=("${x:f-1:l-f+1}")
  done < <(screen main)
  local IFS=$'\n'
  printf '%s\n' "${rows[*]}"
}
json_is() { [[ $(json "$1" "$2") == "$3" ]]; }

# --- the idle Dashboard -----------------------------------------------------------
fresh_start
shows_each main "idle:" "│  State      Server: running" "│  Mode       WiFi mode" "│  Port       18554" \
  "│  Device     Not connected - open Son " "│  muted       off" "│  web clients 0" \
  "│  Local IPs  127.0.0.1" "┌ Audio metrics" "│  Connect from phone at" "│  127.0.0.1:18554" \
  "┌ Input level" "┌ Latency" "0 ms · peak 0 ms" "┌ Spectrum" \
  "Spectrum appears after a device connects"
shows main "…" && fail "idle: the device text was cut with an ellipsis"
[[ $(region 4 4 61 120) == "│  Connect from phone at "* && $(region 5 5 61 120) =~ ^│\ +│$ &&
  $(region 6 6 61 120) == "│  127.0.0.1:18554 "* ]] || fail "idle metrics panel: $(region 3 11 61 120)"
[[ $(line main 18) =~ ^\ \ 0%\  ]] || fail "idle level caption: $(line main 18)"
STATS='^  CPU \[[█░]{5}\] [0-9]+%   MEM \[[█░]{5}\] [0-9]+%   proc CPU [0-9]+\.[0-9]%  proc MEM [0-9]+MB$'
[[ $(line main 39 | sed 's/ *$//') =~ $STATS ]] || fail "statistics row: $(line main 39)"
proc_mem_above_0() { [[ $(line main 39) =~ proc\ MEM\ ([0-9]+)MB && ${BASH_REMATCH[1]} -gt 0 ]]; }
wait_for 10 proc_mem_above_0 || fail "proc MEM stayed at 0MB: $(line main 39)"

# --- row sets by body height --------------------------------------------------------
# A new size reaches the program at its own pace, so each look sends a key that
# only redraws.
redrawn_has() {
  keys x
  shows main "$1"
}
redrawn_lacks() {
  keys x
  ! shows main "$1"
}
"${TM[@]}" resize-window -t main -x 100 -y 24
wait_for 10 redrawn_lacks "proc CPU" || fail "100x24 still shows the statistics"
shows main "┌ Spectrum" || fail "100x24: no spectrum: $(screen main)"
"${TM[@]}" resize-window -t main -x 100 -y 17
wait_for 10 redrawn_lacks "┌ Spectrum" || fail "100x17 still shows the spectrum"
"${TM[@]}" resize-window -t main -x 100 -y 29
wait_for 10 redrawn_has "proc CPU" || fail "100x29: no statistics row: $(screen main)"
"${TM[@]}" resize-window -t main -x 120 -y 40
wait_for 10 redrawn_has "│  Local IPs  127.0.0.1" || fail "back at 120x40: $(screen main)"

# --- a phone streams a 48 kHz tone over TCP ------------------------------------------
parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left --format=s16le \
  --latency-msec=20 >"$T/mic.raw" 2>"$T/parecord.err" &
REC=$!
PIDS+=("$REC")
# It streams until the checks below are done (the duration is only a bound), then
# leaves.
"$PHONE_SIM" --port "$PORT" --rate 48000 --tone 440 --amplitude 0.2 --duration 150 \
  >"$T/phone.out" 2>&1 &
PHONE=$!
PIDS+=("$PHONE")
wait_screen main "│  Device     ● Sonvex Android" "connected device"
wait_screen main "│  Latency    12 ms" "device latency"
for want in "  Sample rate 48000 Hz" "  Packet loss 0.0%"; do
  wait_screen main "$want" "metrics"
done
# 30 ms is the transport's allowance; on a busy machine the output adds what it
# needed to ride out late wake-ups.
[[ $(screen main) =~ \ \ Buffer\ +([0-9]+)\ ms && ${BASH_REMATCH[1]} -ge 30 ]] ||
  fail "buffer row: $(screen main | grep Buffer)"
shows main "  Jitter     " || fail "no jitter row"
[[ $(screen main) =~ \ \ Jitter\ +[0-9]+\.[0-9]\ ms ]] || fail "jitter without one decimal: $(screen main)"
level_up() { [[ $(line main 18) =~ ^\ \ ([0-9]+)% && ${BASH_REMATCH[1]} -gt 0 ]]; }
wait_for 20 level_up || fail "the level caption stayed at 0%: $(line main 18)"
sparkline_filled() { [[ $(region 13 17 1 60) =~ [▁▂▃▄▅▆▇█] ]]; }
wait_for 10 sparkline_filled || fail "the level sparkline is empty: $(region 13 17 1 60)"
latency_caption() {
  [[ $(line main 18) =~ ([0-9]+)\ ms\ ·\ peak\ ([0-9]+)\ ms && ${BASH_REMATCH[1]} -ge 30 ]]
}
wait_for 20 latency_caption || fail "latency caption: $(line main 18)"
wait_for 20 eval '! shows main "Spectrum appears after a device connects"' ||
  fail "the spectrum's waiting text stayed"
first=$(region 21 37 1 120)
[[ $first == *█* ]] || fail "no spectrum bars: $first"
spectrum_moved() { [[ $(region 21 37 1 120) != "$first" ]]; }
wait_for 20 spectrum_moved || fail "the spectrum did not change"

# A new user's first edit: the Audio tab's gain, six steps up, heard in the microphone.
bytes_of() { stat -c %s "$1"; }
grown_past() { [[ $(bytes_of "$1") -gt $2 ]]; }
wait_for 10 grown_past "$T/mic.raw" 192000 || fail "the monitor records nothing: $(cat "$T/parecord.err")"
before_end=$(bytes_of "$T/mic.raw")
keys Tab
for i in 1 2 3 4 5 6; do keys +; done
wait_screen main "Gain  6.0 dB" "six gain steps"
after_start=$(bytes_of "$T/mic.raw")
# The output buffer (300 ms) and the stream's latency lie between the key and the sink.
wait_for 15 grown_past "$T/mic.raw" $((after_start + 2 * 96000)) || fail "the recording stalled"
# The median of 100 ms windows, so that a glitch of the sound server in either
# second does not read as a change of gain.
gain=$(python3 - "$T/mic.raw" "$before_end" "$after_start" <<'PY'
import math, statistics, struct, sys
raw = open(sys.argv[1], "rb").read()
before_end, after_start = int(sys.argv[2]) // 2 * 2, int(sys.argv[3]) // 2 * 2
second = 96000  # bytes of one second of 16-bit mono at 48 kHz
def level(a, b):
    step = second // 10
    rms = []
    for w in range(a, b - step + 1, step):
        s = struct.unpack(f"<{step // 2}h", raw[w:w + step])
        rms.append(math.sqrt(sum(x * x for x in s) / len(s)))
    return max(statistics.median(rms), 1e-9)
print(f"{20 * math.log10(level(after_start + second, after_start + 2 * second) / level(before_end - second, before_end)):.2f}")
PY
)
echo "gain step heard in the microphone: $gain dB"
python3 -c 'import sys; sys.exit(0 if abs(float(sys.argv[1]) - 6) <= 0.5 else 1)' "$gain" ||
  fail "six gain steps changed the microphone by $gain dB, not 6"
kill -TERM "$REC"
if ((FAILURES > 0)); then
  keys BTab BTab
  wait_for 10 shows main "┌ Logs"
  echo "the log tab after the streaming checks:" >&2
  screen main >&2
  keys Tab
fi
keys BTab
# Still streaming: neither a failure nor the PC ended it.
kill -0 "$PHONE" 2>/dev/null || fail "phone-sim ended before the checks did: $(cat "$T/phone.out")"
kill -TERM "$PHONE"
wait "$PHONE" 2>/dev/null
wait_screen main "│  Device     Not connected - open Son" "after the phone left"
quit main
expect "quit rc" 0 "$(cat "$T/main.rc")"

# --- packet loss over UDP, every 10th packet left out -------------------------------
fresh_start
"$PHONE_SIM" --port "$PORT" --transport udp --tone 440 --drop-every 10 --duration 8 \
  >"$T/udp.out" 2>&1 &
PHONE=$!
PIDS+=("$PHONE")
loss_about_10() {
  [[ $(screen main) =~ \ \ Packet\ loss\ ([0-9]+)\.[0-9]% ]] &&
    ((BASH_REMATCH[1] >= 8 && BASH_REMATCH[1] <= 12))
}
wait_for 20 loss_about_10 || fail "packet loss not about 10 %: $(screen main | grep 'Packet loss')"
"${TM[@]}" capture-pane -t main -p -e | grep 'Packet loss' |
  python3 -c 'import re,sys; sys.exit(0 if re.search(r"209;122;122m(\x1b\[[0-9;]*m)*[0-9]{1,2}\.[0-9]%", sys.stdin.read()) else 1)' ||
  fail "the loss is not in the error colour: $("${TM[@]}" capture-pane -t main -p -e | grep 'Packet loss' | cat -v)"
while kill -0 "$PHONE" 2>/dev/null; do
  screen main | grep -qE 'Packet loss [0-9]{3}' && fail "a three-digit loss: $(screen main | grep 'Packet loss')"
  sleep 0.2
done
quit main

# --- Audio tab ---------------------------------------------------------------------
fresh_start
keys Tab
wait_screen main "│> Gain  0.0 dB [████████████░░░░░░░░░░░░]" "audio tab"
shows main "│  Output buffer  300 ms [█████░░░░░░░░░░░░░░░░░░░]" || fail "buffer row: $(screen main)"
keys +
wait_screen main "│> Gain  1.0 dB [█████████████░░░░░░░░░░░]" "gain + 1"
wait_for 10 json_is "$CFG/settings.json" 'd["gain"]' 1.0 || fail "settings.json gain: $(cat "$CFG/settings.json")"
grep -qF '"gain": 1.0' "$CFG/settings.json" || fail "settings.json text: $(cat "$CFG/settings.json")"
keys Down Down Enter
wait_screen main "│> Noise reduction   on" "noise reduction on"
wait_for 10 json_is "$CFG/settings.json" 'd["nsEnabled"]' True || fail "nsEnabled not saved"
# A left press and release on row 7: Dereverb.
keys -H 1b 5b 3c 30 3b 35 3b 37 4d 1b 5b 3c 30 3b 35 3b 37 6d
wait_screen main "│> Dereverb   on" "click on Dereverb"
# A press alone on row 8 moves the ">" to AGC and leaves it off.
keys -H 1b 5b 3c 30 3b 35 3b 38 4d
wait_screen main "│> AGC   off" "press on AGC"
keys Down Down +
wait_screen main "│> Output buffer  400 ms [███████░░░░░░░░░░░░░░░░░]" "buffer + 100"
quit main

# --- Chain tab ---------------------------------------------------------------------
fresh_start
keys Tab Tab
rows=("│> 1  Echo cancellation (AEC)" "│  2  Noise reduction (NR)" "│  3  Dereverb" "│  4  Equalizer"
  "│  5  Gain (AMP)" "│  6  AGC (AGC)" "│  7  VAD (VAD)")
wait_screen main "${rows[0]}" "chain tab"
shows_each main "chain row" "${rows[@]}"
keys -l -- -
wait_screen main "│> 2  Echo cancellation (AEC)" "chain down"
wait_for 10 json_is "$CFG/settings.json" 'd["processingChain"]' \
  "['NoiseReduction', 'AEC', 'Dereverb', 'Equalizer', 'Amplifier', 'AGC', 'VAD']" ||
  fail "processingChain: $(cat "$CFG/settings.json")"
keys +
wait_screen main "│> 1  Echo cancellation (AEC)" "chain up"
wait_for 10 json_is "$CFG/settings.json" 'd["processingChain"][0]' AEC || fail "the chain did not move back"
saved=$(stat -c %y "$CFG/settings.json")
# A second move up at the top, then a wheel step, which only moves the ">":
# once it shows, the "+" has been handled.
keys +
keys -H 1b 5b 3c 36 35 3b 35 3b 35 4d
wait_screen main "│> 2  Noise reduction (NR)" "wheel down"
shows main "│  1  Echo cancellation (AEC)" || fail "the wheel moved an entry: $(screen main)"
expect "settings.json untouched" "$saved" "$(stat -c %y "$CFG/settings.json")"
quit main

# --- Connection tab ----------------------------------------------------------------
fresh_start
keys BTab BTab
rows=("│> Mode  WiFi mode" "│  Port  8554" "│  Web port  8443" "│  Bind  Auto (all interfaces)"
  "│  Output device  -")
wait_screen main "${rows[0]}" "connection tab"
shows_each main "connection row" "${rows[@]}"
[[ $(line main 9) =~ ^│\ +│$ ]] || fail "row 5 is not empty: $(line main 9)"
[[ $(line main 10) == "│   Changes are written to shared server.json and apply after restarting serve"* ]] ||
  fail "hint row: $(line main 10)"
keys Enter
wait_for 10 json_is "$CFG/server.json" 'd["mode"]' usb || fail "server.json mode: $(cat "$CFG/server.json" 2>&1)"
# The header keeps what the server runs; the edit applies at the next start.
wait_for 10 eval '[[ $(line main 1 | sed "s/ *$//") == *"WiFi mode 18554" ]]' || fail "line 1: $(line main 1)"
keys Down +
wait_for 10 json_is "$CFG/server.json" 'd["port"]' 8564 || fail "server.json port: $(cat "$CFG/server.json")"
wait_for 10 eval '[[ $(line main 1 | sed "s/ *$//") == *"WiFi mode 18554" ]]' || fail "line 1: $(line main 1)"
keys Down Down Enter
wait_screen main "│> Bind  Manual (0.0.0.0)" "manual bind"
wait_for 10 json_is "$CFG/server.json" 'd["autoBind"]' False || fail "autoBind: $(cat "$CFG/server.json")"
quit main

# --- errors become log lines, and the screen goes on ---------------------------------
rm -rf "$CFG/settings.json"
printf '{"webAllowedOrigins":["https://a.test/x"]}' >"$CFG/server.json"
cp "$CFG/server.json" "$T/server.before"
start_tui main "" --port "$PORT"
wait_screen main "Server: running" "start with a bad origin"
keys BTab BTab Enter Tab
wait_screen main "[err]invalid webAllowedOrigins entry 'https://a.test/x': expected a canonical HTTP(S) origin, such as" \
  "origin error"
cmp -s "$CFG/server.json" "$T/server.before" || fail "server.json changed: $(cat "$CFG/server.json")"
quit main

rm -f "$CFG/server.json"
mkdir -p "$CFG/settings.json"
start_tui main "" --port "$PORT"
wait_screen main "Server: running" "start with a folder for settings.json"
keys Tab +
# The server kept its gain, and so does the screen.
wait_screen main "Not saved: Failed to persist settings: " "gain after a failed save"
shows main "│> Gain  0.0 dB" || fail "the gain not taken is shown: $(screen main)"
keys BTab BTab
wait_screen main "[err]Failed to persist settings: " "persist error"
quit main
expect "last rc" 0 "$(cat "$T/main.rc")"
rm -rf "$CFG/settings.json"

finish
