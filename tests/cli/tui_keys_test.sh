#!/usr/bin/env bash
# sonvex-tui's keys and the values it shows, in tmux panes, without a phone: the
# Chain tab's arrows select while "+", "-" and Shift with an arrow move the
# stage and save; Connection edits leave the header on what the server runs and
# mark what applies at the next start; failed saves put the shown value back
# and say so; the header at 58 to 63 columns; the Logs tab's wheel and paging;
# the panel borders' contrast on a black terminal; web mode's address. Runs in
# a network namespace of its own; needs the private PulseAudio daemon of
# ./dev test.
# Usage: tui_keys_test.sh SONVEX_TUI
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
CLI=$(dirname "$TUI")/sonvex-cli
PORT=18554
ui_language en
open_pane main
keys() { "${TM[@]}" send-keys -t main "$@"; }
json() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2" 2>/dev/null; }
json_is() { [[ $(json "$1" "$2") == "$3" ]]; }
header_is() { [[ $(line main 1 | sed 's/ *$//') == "$1" ]]; }
header_ends() { [[ $(line main 1 | sed 's/ *$//') == *"$1" ]]; }
fresh_start() {
  rm -rf "$CFG/settings.json" "$CFG/server.json"
  start_tui main "$1" --port "$PORT" "${@:2}"
  wait_screen main "Server: running" "start"
}
# A new size reaches the program at its own pace, so each look sends a key
# that only redraws.
redrawn() {
  keys x
  "$@"
}

# --- Chain: the arrows select, "+"/"-" and Shift+arrow move and save -------------
fresh_start ""
keys Tab Tab
wait_screen main "│> 1  Echo cancellation (AEC)" "chain tab"
saved_before=$(stat -c %y "$CFG/settings.json" 2>/dev/null)
keys Down Down
wait_screen main "│> 3  Dereverb" "Down twice selects"
shows main "│  1  Echo cancellation (AEC)" || fail "an arrow moved a stage: $(screen main)"
keys Up
wait_screen main "│> 2  Noise reduction (NR)" "Up selects"
expect "the arrows saved nothing" "$saved_before" "$(stat -c %y "$CFG/settings.json" 2>/dev/null)"
keys Down +
wait_screen main "│> 2  Dereverb" "+ moves the stage up"
wait_for 10 json_is "$CFG/settings.json" 'd["processingChain"][:3]' "['AEC', 'Dereverb', 'NoiseReduction']" ||
  fail "+ did not save the chain: $(cat "$CFG/settings.json" 2>&1)"
keys S-Down
wait_screen main "│> 3  Dereverb" "Shift+Down moves the stage down"
keys -l -- -
wait_screen main "│> 4  Dereverb" "- moves the stage down"
wait_for 10 json_is "$CFG/settings.json" 'd["processingChain"][:4]' \
  "['AEC', 'NoiseReduction', 'Equalizer', 'Dereverb']" ||
  fail "- did not save the chain: $(cat "$CFG/settings.json" 2>&1)"
keys S-Up
wait_screen main "│> 3  Dereverb" "Shift+Up moves the stage up"
# A click selects like the arrows: row 1 is the pane's fourth line.
saved_before=$(stat -c %y "$CFG/settings.json")
keys -H 1b 5b 3c 30 3b 31 30 3b 34 4d 1b 5b 3c 30 3b 31 30 3b 34 6d
wait_screen main "│> 1  Echo cancellation (AEC)" "a click selects"
expect "a click saved nothing" "$saved_before" "$(stat -c %y "$CFG/settings.json")"

# --- a change another program saved meanwhile survives the screen's next save ---------
"$CLI" settings set gain 9 >"$T/cli.out" 2>&1 || fail "settings set gain: $(cat "$T/cli.out")"
"$CLI" server set bindAddress 10.9.8.7 >"$T/cli.out" 2>&1 || fail "server set: $(cat "$T/cli.out")"
keys Down +
wait_screen main "│> 1  Noise reduction (NR)" "+ moves the stage up after another program's save"
wait_for 10 json_is "$CFG/settings.json" 'd["processingChain"][:2]' "['NoiseReduction', 'AEC']" ||
  fail "+ did not save the chain: $(cat "$CFG/settings.json" 2>&1)"
json_is "$CFG/settings.json" 'd["gain"]' 9.0 || fail "the screen's save lost gain 9: $(cat "$CFG/settings.json")"
keys S-Down
wait_screen main "│> 2  Noise reduction (NR)" "Shift+Down moves it back"
keys Up
wait_screen main "│> 1  Echo cancellation (AEC)" "Up selects the first stage again"

# --- Connection: what runs stays on screen, edits say when they apply --------------
keys Right
wait_screen main "│> Mode  WiFi mode" "connection tab"
keys Enter
wait_screen main "│> Mode  USB mode  (applies at next start)" "the mode edit's mark"
wait_for 10 json_is "$CFG/server.json" 'd["mode"]' usb || fail "server.json mode: $(cat "$CFG/server.json" 2>&1)"
json_is "$CFG/server.json" 'd["bindAddress"]' 10.9.8.7 ||
  fail "the mode edit lost another program's bindAddress: $(cat "$CFG/server.json")"
keys Down +
wait_screen main "│> Port  8564  (applies at next start)" "the port edit's mark"
wait_for 10 json_is "$CFG/server.json" 'd["port"]' 8564 || fail "server.json port: $(cat "$CFG/server.json")"
shows main "│  Web port  8443" || fail "the web port is marked without an edit: $(screen main)"
header_ends "WiFi mode $PORT" || fail "the header after the edits: $(line main 1)"
keys Tab Tab
wait_screen main "│  Port       $PORT" "the Dashboard's port after the edits"
shows main "│  Mode       WiFi mode" || fail "the Dashboard's mode after the edits: $(screen main)"
shows main "│  127.0.0.1:$PORT" || fail "the address after the edits: $(screen main)"
quit main

# --- failed saves put the shown value back and say so ---------------------------------
rm -rf "$CFG/settings.json"
mkdir -p "$CFG/settings.json"
printf '{"webAllowedOrigins":["https://a.test/x"]}' >"$CFG/server.json"
cp "$CFG/server.json" "$T/server.before"
start_tui main "" --port "$PORT"
wait_screen main "Server: running" "start with saves that fail"
keys Tab +
wait_screen main "Not saved: Failed to persist settings: " "the failed gain step"
shows main "│> Gain  0.0 dB" || fail "the gain the server did not take is shown: $(screen main)"
keys Tab Tab Enter
wait_screen main "Not saved: invalid webAllowedOrigins entry 'https://a.test/x'" "the failed mode save"
shows main "│> Mode  WiFi mode" || fail "the mode that was not saved is shown: $(screen main)"
# Up after "+": once the selection is back on Mode, the "+" has been handled.
keys Down + Up
wait_screen main "│> Mode  WiFi mode" "back on the mode row"
shows main "│  Port  8554" || fail "the port that was not saved is shown: $(screen main)"
cmp -s "$CFG/server.json" "$T/server.before" || fail "server.json changed: $(cat "$CFG/server.json")"
quit main
rm -rf "$CFG/settings.json" "$CFG/server.json"

# --- header: the mode group whole or not at all ----------------------------------------
# Debug lines give the Logs tab below enough to scroll.
fresh_start "SONVEX_LOG=debug"
for width in 58 59 60 61 62; do
  "${TM[@]}" resize-window -t main -x "$width" -y 20
  wait_for 10 redrawn header_is " ● Sonvex  TUI Mode (linux)" || fail "$width columns: [$(line main 1)]"
done
"${TM[@]}" resize-window -t main -x 63 -y 20
wait_for 10 redrawn header_is " ● Sonvex  TUI Mode (linux) ○ Server: running  WiFi mode $PORT" ||
  fail "63 columns: [$(line main 1)]"

# --- the borders stand out on a black terminal --------------------------------------
"${TM[@]}" resize-window -t main -x 120 -y 12
border_contrast() {
  "${TM[@]}" capture-pane -t main -p -e | python3 -c '
import re, sys
m = re.search(r"\x1b\[[0-9;]*38;2;(\d+);(\d+);(\d+)m[^\x1b]*┌", sys.stdin.read())
if not m: sys.exit("no coloured top-left corner")
def lin(v):
    s = v / 255
    return s / 12.92 if s <= 0.04045 else ((s + 0.055) / 1.055) ** 2.4
r, g, b = (int(x) for x in m.groups())
print(f"{((0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b)) + 0.05) / 0.05:.2f}")'
}
wait_for 10 redrawn shows main "┌" || fail "no panel at 120x12: $(screen main)"
ratio=$(border_contrast)
echo "panel border contrast against black: $ratio"
python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) >= 3 else 1)' "${ratio:-0}" ||
  fail "the border's contrast on black is ${ratio:-unknown}, below 3"

# --- Logs: the wheel up shows older lines, PgUp/PgDn page --------------------------
# At 120x12 the Logs tab shows 7 lines; the start at debug level logs more.
keys BTab
wait_screen main "┌ Logs" "logs tab"
oldest_hidden() { ! shows main "│[inf]tui started"; }
wait_for 10 oldest_hidden || fail "the start logged too few lines to scroll: $(screen main)"
wheel_up() { keys -H 1b 5b 3c 36 34 3b 31 30 3b 36 4d; }
wheel_down() { keys -H 1b 5b 3c 36 35 3b 31 30 3b 36 4d; }
scrolled_to_oldest() {
  "$1"
  shows main "│[inf]tui started"
}
wait_for 10 scrolled_to_oldest wheel_up || fail "the wheel up never reached the first line: $(screen main)"
wait_for 10 eval 'wheel_down; oldest_hidden' || fail "the wheel down did not come back: $(screen main)"
page_up() { keys PPage; }
page_down() { keys NPage; }
wait_for 10 scrolled_to_oldest page_up || fail "PgUp never reached the first line: $(screen main)"
wait_for 10 eval 'page_down; oldest_hidden' || fail "PgDn did not come back: $(screen main)"
quit main

# --- web mode: the address a browser needs ---------------------------------------------
"${TM[@]}" resize-window -t main -x 120 -y 40
fresh_start "" --mode web --bind 127.0.0.1
wait_screen main "│  Open this address in the phone's browser" "web mode hint"
wait_screen main "│  https://127.0.0.1:$PORT" "web mode address"
shows main "│  Device     Waiting for a browser" || fail "web mode device row: $(screen main)"
quit main
expect "last rc" 0 "$(cat "$T/main.rc")"
finish
