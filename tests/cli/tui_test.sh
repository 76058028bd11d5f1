#!/usr/bin/env bash
# sonvex-tui end to end in tmux panes of 120x40 under TERM=xterm-256color, each
# a shell that starts the program as a user would: the screen's lines, keys,
# mouse and resizes, the log tab fed by a simulated phone, the languages and
# theme, the lock and a fake adb, the command line and start-up errors, and the
# terminal given back after a quit, signals and faults (checked in the bytes
# the pane received and with stty). Runs in a network namespace of its own, so
# nothing leaves loopback; needs the private PulseAudio daemon of ./dev test.
# Usage: tui_test.sh SONVEX_TUI SONVEX_CLI PHONE_SIM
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
SONVEX_CLI=$(realpath "$2")
PHONE_SIM=$3
PORT=18554
ui_language en

# The bytes of the last run in a pane: everything after its last ESC[?1049h.
last_run_bytes() {
  python3 -c 'import sys; b=open(sys.argv[1],"rb").read(); i=b.rfind(b"\x1b[?1049h"); sys.stdout.write(repr(b[i:]))' "$T/$1.bytes"
}
# check_restored NAME: the set-up and restore sequences in order, the cursor shown last.
check_restored() {
  python3 - "$T/$1.bytes" <<'PY' || fail "$1: terminal not restored: $(last_run_bytes "$1")"
import sys
b = open(sys.argv[1], "rb").read()
start = b.rfind(b"\x1b[?1049h")
run = b[start:]
def at(seq, after=0):
    i = run.find(seq, after)
    if i < 0:
        sys.exit(f"missing {seq!r}")
    return i
on = at(b"\x1b[?1000h")
at(b"\x1b[?1006h", on)
tail = run.rfind(b"\x1b[?1049l")
if tail < 0 or run.rfind(b"\x1b[?1000l") > tail or run.rfind(b"\x1b[?1006l") > tail:
    sys.exit("mouse not off before leaving the alternate screen")
if run.rfind(b"\x1b[?1000l") < on:
    sys.exit("mouse never switched off")
if run.rfind(b"\x1b[?25h") < tail:
    sys.exit("cursor not shown after leaving the alternate screen")
PY
}
check_modes() {
  rm -f "$T/stty.txt"
  "${TM[@]}" send-keys -t "$1" -l -- "stty -a >'$T/stty.txt'"
  "${TM[@]}" send-keys -t "$1" Enter
  wait_for 10 test -s "$T/stty.txt" || fail "$1: stty did not run"
  for mode in isig icanon echo; do
    grep -qE "(^| )$mode( |$)" "$T/stty.txt" || fail "$1: $mode is off after the screen: $(cat "$T/stty.txt")"
  done
}

# --- a new user's first run -----------------------------------------------------
open_pane main
start_tui main "" --port "$PORT"
wait_screen main "Server: running" "start"
expect "line 1" " ● Sonvex  TUI Mode (linux)$(printf '%*s' 58 '')○ Server: running  WiFi mode $PORT " "$(line main 1)"
expect "line 2" " Dashboard  │  Audio  │  Chain  │  Connection  │  Logs" "$(screen main | sed -n 2p)"
wait_screen main "  ·  [" "help line tail"
[[ $(screen main | sed -n 40p) == " q  Press q or Ctrl+C to quit"* ]] || fail "help line: $(screen main | sed -n 40p)"

# --- the lock lies in the configuration directory --------------------------------
wait_for 10 locked || fail "no lock while serving"
grep -q '"mode": "tui"' "$LOCK" || fail "the lock does not name the TUI: $(cat "$LOCK")"
[[ -e $T/wd/sonvex ]] && fail "a sonvex folder appeared in the working directory"
PID=$(lock_pid)
"$SONVEX_CLI" serve --port $((PORT + 10)) >"$T/cli.out" 2>"$T/cli.err"
expect "cli refused rc" 1 "$?"
expect "cli refused" "error: Sonvex TUI is already running (pid $PID)
Use the GUI or tray to switch modes, or stop the other process first" "$(cat "$T/cli.err")"

# --- keys, mouse, resize --------------------------------------------------------
"${TM[@]}" send-keys -t main Tab
wait_for 10 shows_colours main "48;2;141;135;104m Audio " || fail "Tab did not select Audio"
# A left press at column 51 of row 2: the Logs tab.
"${TM[@]}" send-keys -t main -H 1b 5b 3c 30 3b 35 31 3b 32 4d
wait_screen main "│[inf]tui started" "click on Logs"
wait_screen main "│[inf][Server] started on port $PORT (wifi)" "server start line"

# The pane's new size may reach the program after the key that forces a frame,
# so each look sends another key that only redraws.
redrawn_line1() {
  "${TM[@]}" send-keys -t main x
  [[ $(line main 1 | sed 's/ *$//') == "$1" ]]
}
redrawn_has() {
  "${TM[@]}" send-keys -t main x
  shows main "$1"
}
"${TM[@]}" resize-window -t main -x 58 -y 20
wait_for 10 redrawn_line1 " ● Sonvex  TUI Mode (linux)" || fail "58 columns: $(line main 1)"
"${TM[@]}" resize-window -t main -x 63 -y 20
wait_for 10 redrawn_has "○ Server: running  WiFi mode $PORT" || fail "63 columns: $(line main 1)"
"${TM[@]}" resize-window -t main -x 120 -y 40

# --- quit gives the shell back ----------------------------------------------------
quit main
expect "quit rc" 0 "$(cat "$T/main.rc")"
expect_has "stop line on the console" "[inf] [Server] stopped" "$(cat "$T/main.err")"
[[ -e $LOCK ]] && fail "the lock stayed after q"
check_restored main
check_modes main
wait_screen main "stty -a" "the shell's lines"

# --- a phone connects and leaves ----------------------------------------------
# Deviation: at info level the workers' priority lines follow a connection at
# once and replace it as the help line's newest line, so this run logs warnings
# only; the event lines are the screen's own and still appear.
start_tui main "SONVEX_LOG=warn" --port "$PORT"
wait_screen main "Server: running" "phone run start"
"${TM[@]}" send-keys -t main BTab
wait_screen main "│[inf]tui started" "phone run log tab"
# It streams until the checks of the connection are done (the duration is only a
# bound), then leaves.
"$PHONE_SIM" --port "$PORT" --tone 440 --duration 60 >"$T/phone.out" 2>&1 &
PHONE=$!
PIDS+=("$PHONE")
wait_screen main "[ok]connected: Sonvex Android" "connected line"
wait_for 10 shows main "● Server: running" || fail "the badge did not turn primary: $(line main 1)"
wait_screen main "  ·  [ok] connected: Sonvex" "help line tail after connect"
# Still streaming: neither a failure nor the PC ended it.
kill -0 "$PHONE" 2>/dev/null || fail "phone-sim ended before the checks did: $(cat "$T/phone.out")"
kill -TERM "$PHONE"
wait "$PHONE" 2>/dev/null
wait_screen main "[warn]mic disconnected" "disconnected line"
quit main


# --- Esc quits without the terminal library's second of waiting ------------------
start_tui main "" --port "$PORT"
wait_screen main "Server: running" "second start"
began=$(date +%s%N)
"${TM[@]}" send-keys -t main Escape
wait_end main
echo "Esc to exit: $((($(date +%s%N) - began) / 1000000)) ms (includes the server's stop)"
expect "esc rc" 0 "$(cat "$T/main.rc")"

# --- under tmux-256color the mouse still decodes and does not quit ----------------
"${TM[@]}" send-keys -t main -l -- \
  "env TERM=tmux-256color '$TUI' --port $PORT 2>'$T/main.err'; echo \$? >'$T/main.rc'"
rm -f "$T/main.rc"
"${TM[@]}" send-keys -t main Enter
wait_screen main "Server: running" "tmux-256color start"
"${TM[@]}" send-keys -t main -H 1b 5b 3c 30 3b 35 31 3b 32 4d
"${TM[@]}" send-keys -t main -H 1b 5b 3c 30 3b 35 31 3b 32 6d
wait_screen main "│[inf]tui started" "tmux-256color click"
ended main && fail "the mouse report quit under tmux-256color"
quit main

# --- languages and theme ---------------------------------------------------------
ui_language zh
start_tui main "" --port "$PORT"
wait_screen main "服务器" "zh start"
zh_line=$(screen main | sed -n 1p)
[[ $zh_line == *"○ 服务器: 运行中  WiFi 模式 $PORT" ]] || fail "zh line 1: $zh_line"
expect "zh line 1 width" 119 "$(width "$zh_line")"
quit main

ui_language system
start_tui main "LANG=zh_TW.UTF-8" --port "$PORT"
wait_screen main "儀表板" "zh-tw from LANG"
quit main
ui_language en

printf '{"primary":" ##FF0000 "}' >"$CFG/theme.json"
start_tui main "" --port "$PORT"
wait_screen main "Server: running" "red theme"
wait_for 10 shows_colours main "48;2;255;0;0" || fail "the theme's primary is not used"
quit main
printf '{"primary":"#12345"}' >"$CFG/theme.json"
start_tui main "" --port "$PORT"
wait_screen main "Server: running" "bad theme"
wait_for 10 shows_colours main "48;2;141;135;104" || fail "an invalid primary did not keep the default"
quit main
rm -f "$CFG/theme.json"

# --- a malformed server.json warns in the log tab, not on the console -------------
printf '{"port": "nope"' >"$CFG/server.json"
start_tui main "" --port "$PORT"
wait_screen main "Server: running" "malformed server.json"
"${TM[@]}" send-keys -t main BTab
wait_screen main "[warn][Config] ignoring malformed" "config warning in the log tab"
quit main
grep -qF "ignoring malformed" "$T/main.err" && fail "the config warning reached the console"
rm -f "$CFG/server.json"

# --- USB mode with a fake adb ------------------------------------------------------
cat >"$T/bin/adb" <<SCRIPT
#!/bin/sh
echo "\$*" >>'$T/adb.log'
if [ "\$1" = devices ]; then
  echo 'List of devices attached'
  echo 'SER123 device product:x model:Pixel_7 device:x'
fi
exit 0
SCRIPT
chmod 755 "$T/bin/adb"
start_tui main "PATH=$T/bin:$PATH" --mode usb --port "$PORT"
wait_screen main "USB mode $PORT" "usb start"
grep -qxF -- "-s SER123 reverse tcp:$PORT tcp:$PORT" "$T/adb.log" || fail "adb reverse: $(cat "$T/adb.log")"
quit main

# --- signals and faults end the screen and give the terminal back -----------------
for sig in TERM INT HUP SEGV ABRT; do
  start_tui main "" --port "$PORT"
  wait_screen main "Server: running" "start before SIG$sig"
  wait_for 10 locked || fail "no lock before SIG$sig"
  kill "-$sig" "$(lock_pid)"
  wait_end main 5
  rc=$(cat "$T/main.rc")
  case $sig in
    TERM | INT) expect "SIG$sig rc" 0 "$rc" ;;
    SEGV) expect "SIG$sig rc" 139 "$rc" ;;
    ABRT) expect "SIG$sig rc" 134 "$rc" ;;
  esac
  check_restored main
  check_modes main
  case $sig in
    SEGV | ABRT) rm -f "$LOCK" ;;  # a process killed by a fault leaves a stale lock
    *) [[ -e $LOCK ]] && fail "lock left after SIG$sig" ;;
  esac
done

# Killing the pane hangs the terminal up.
open_pane doomed
start_tui doomed "" --port "$PORT"
wait_screen doomed "Server: running" "doomed start"
wait_for 10 locked || fail "no lock in the doomed pane"
doomed_pid=$(lock_pid)
"${TM[@]}" kill-pane -t doomed
wait_for 5 eval '! kill -0 '"$doomed_pid"' 2>/dev/null' || fail "the program outlived its pane"
wait_for 5 eval '! locked' || fail "lock left after the pane was killed"

# --- the command line and start-up errors, outside the screen ----------------------
run_tui() {
  "$TUI" "$@" >"$T/out" 2>"$T/err" </dev/null
  RC=$?
  OUT=$(<"$T/out")
  ERR=$(<"$T/err")
}
for bad in "--mode bluetooth" "--port 70000" "--port abc"; do
  run_tui $bad
  expect "$bad rc" 2 "$RC"
  [[ -e $LOCK ]] && fail "$bad left a lock"
done
run_tui --port 0
expect "port 0 rc" 1 "$RC"
expect_has "port 0" "error: Audio server port must be between 1 and 65534" "$ERR"
PATH=/nonexistent run_tui --mode usb --port "$PORT"
expect "no adb rc" 1 "$RC"
expect_has "no adb" "error: enable_usb_mode failed: ADB not found in PATH or common locations" "$ERR"
run_tui --port "$PORT"
expect "no terminal rc" 1 "$RC"
stopped_at=$(grep -n -F "[inf] [Server] stopped" "$T/err" | head -n 1 | cut -d: -f1)
error_at=$(grep -n "^error: " "$T/err" | head -n 1 | cut -d: -f1)
[[ -n $stopped_at && -n $error_at && $stopped_at -lt $error_at ]] ||
  fail "without a terminal the server must stop before the error: $ERR"
[[ -e $LOCK ]] && fail "lock left without a terminal"

sleep 1000 &
GUI=$!
PIDS+=("$GUI")
printf '{\n  "mode": "gui",\n  "pid": %d,\n  "started_at": 1\n}' "$GUI" >"$LOCK"
before=$(cat "$LOCK")
run_tui --port "$PORT"
expect "gui lock rc" 1 "$RC"
expect "gui lock" "error: Sonvex GUI is already running (pid $GUI)
Use the GUI or tray to switch modes, or stop the other process first" "$ERR"
expect "gui lock untouched" "$before" "$(cat "$LOCK")"
run_tui --help
expect "help rc" 0 "$RC"
expect_has "help" "Sonvex interactive terminal audio server" "$OUT"
run_tui --version
expect "version" "sonvex-tui 2.2.3" "$OUT"
rm -f "$LOCK"

finish
