#!/usr/bin/env bash
# The desktop program outlives its web process: while a phone streams, the page whose
# process was killed is loaded again, paints, takes the streaming state from the server
# and still carries out the tray's Exit; and Exit ends the program when the page hangs.
set -u
. "$(dirname "$0")/lib.sh"
session_start || { session_stop; exit 1; }
trap 'kill -CONT "${STOPPED:-0}" 2>/dev/null; session_stop' EXIT

# The main window's web process: the settings window is never open here, so the one there is.
web_pid() {
  local pid
  for pid in $(tree_pids "$APP_PID"); do
    [[ $(cat /proc/"$pid"/comm 2>/dev/null) == WebKitWebProces* ]] && { echo "$pid"; return 0; }
  done
  return 1
}
ended() { ! kill -0 "$1" 2>/dev/null; }

stream() {
  tray click "Start Streaming"
  main_status "Waiting for Device..." || { fail "the server did not start"; return 1; }
  nsenter -t "$APP_PID" -n "$SIM" --port 8554 --duration 600 >"$T/phone.out" 2>&1 &
  P+=($!)
  main_status "Receiving Audio" || { fail "the phone did not stream: $(cat "$T/phone.out")"; return 1; }
}

# --- killed while streaming: the page comes back -----------------------------------------
app_start || { fail "the program did not start"; finish; }
stream || finish
first=$(web_pid) || { fail "no web process in the program's tree"; finish; }
before=$(ready_ms main)
kill -KILL "$first"
wait_until 60 logged "the web process of window main crashed; reloading the page" ||
  fail "no reload line: $(tail -n 5 "$LOG")"
wait_until 120 page_ready main "$before" || { fail "the page did not come back"; finish; }
second=$(web_pid) || fail "no new web process"
[[ $second != "$first" ]] || fail "the web process was not replaced"
main_status "Receiving Audio" || fail "the page did not take the streaming state from the server"
main_shot "$T/after.png" || fail "the reloaded page did not paint"
colours=$(convert "$T/after.png" -format '%k' info: 2>/dev/null)
((${colours:-0} > 16)) || fail "the reloaded page paints a blank window ($colours colours)"
# The reloaded page still carries out the tray's Exit itself, well before the deadline.
tray click "Exit"
wait_until 60 ended "$APP_PID" || fail "Exit did not end the program after the reload"
logged "exit_app: stopping application" || fail "the exit command did not run"
logged "the page did not end the program" && fail "the reloaded page did not answer Exit"
wait "$APP_PID" 2>/dev/null

# --- a page that answers nothing: Exit ends the program anyway -----------------------------
app_start || { fail "the program did not start again"; finish; }
stream || finish
STOPPED=$(web_pid) || { fail "no web process in the program's tree"; finish; }
kill -STOP "$STOPPED"
tray click "Exit"
wait_until 60 ended "$APP_PID" || fail "Exit did not end the program while its page hung"
logged "the page did not end the program within 3000 ms of Exit; exiting" || fail "no deadline line"
wait "$APP_PID" 2>/dev/null
kill -CONT "$STOPPED" 2>/dev/null
finish
