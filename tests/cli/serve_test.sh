#!/usr/bin/env bash
# sonvex-cli serve end to end: start on the private PulseAudio daemon, a
# simulated phone streaming a tone that the virtual microphone's monitor must
# carry, the event lines, the greeting's bytes, a second serve refused, Ctrl+C and SIGTERM, a stale
# lock after kill -9, quiet mode and start failures.
# Runs in a network namespace of its own, so nothing leaves loopback.
# Usage: serve_test.sh SONVEX_CLI PHONE_SIM TONE_CHECK
if [[ -z "${SONVEX_TEST_PULSE:-}" ]]; then
  echo "SKIP: no private PulseAudio daemon (run through ./dev test)"
  exit 77
fi
if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  fi
  echo "SKIP: cannot create a network namespace"
  exit 77
fi
. "$(dirname "$0")/lib.sh" "$1"
PHONE_SIM=$2
TONE_CHECK=$3
PORT=18554

# start_serve NAME ARGS...: runs serve in the background with default SIGINT
# handling (a background job of a script inherits it ignored); PID in SERVE.
start_serve() {
  local name=$1
  shift
  env --default-signal=INT,TERM "$CLI" serve "$@" >"$T/$name.out" 2>"$T/$name.err" &
  SERVE=$!
  PIDS+=("$SERVE")
}
printed() { grep -qF -- "$2" "$T/$1.out"; }
bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > $2)); }
ended() { ! kill -0 "$1" 2>/dev/null; }
# stop_serve SIGNAL: sends it and waits for the exit code (in RC).
stop_serve() {
  kill "-$1" "$SERVE"
  wait_for 15 ended "$SERVE" || fail "serve did not end after SIG$1"
  wait "$SERVE"
  RC=$?
}

# --- a phone streams ----------------------------------------------------------
start_serve first --port "$PORT" --bind 127.0.0.1
wait_for 20 printed first "Press Ctrl+C to stop" || fail "serve did not start: $(cat "$T/first.err")"
expect "start lines" "Server started on port $PORT
Playing into: Sonvex Virtual Microphone
Phones reach this PC at: 127.0.0.1 (port $PORT/tcp, $((PORT + 1))/udp)
Press Ctrl+C to stop" "$(head -n 4 "$T/first.out")"
[[ -s $CFG/mode.lock ]] || fail "no lock while serving"
grep -q '"mode": "cli"' "$CFG/mode.lock" || fail "the lock does not name the CLI"

# What serve plays into the virtual microphone, from its monitor (raw s16le mono
# 48 kHz); the monitor runs once serve's output stream does.
parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left --format=s16le \
  --latency-msec=20 >"$T/mic.raw" 2>"$T/parecord.err" &
REC=$!
PIDS+=("$REC")
wait_for 10 grown_past "$T/mic.raw" 0 || fail "the monitor records nothing: $(cat "$T/parecord.err")"
"$PHONE_SIM" --port "$PORT" --tone 440 --amplitude 0.5 --duration 3 --late-report "$T/late.txt" \
  >"$T/phone.out" 2>&1 || fail "phone-sim failed: $(cat "$T/phone.out")"
# The phone lingered half a second; another half second of recording holds the tail.
wait_for 10 grown_past "$T/mic.raw" $(($(bytes_of "$T/mic.raw") + 48000)) || fail "the recording stalled"
kill -TERM "$REC"
wait "$REC" 2>/dev/null
# The sound server itself glitches by up to about 50 ms on a loaded machine.
"$TONE_CHECK" "$T/mic.raw" --tone 440 --absent 1000 --rms 0.354 --min-ms 2800 --max-gap-ms 100 \
  --purity-window-ms 100 --late-report "$T/late.txt" >"$T/tone.out" 2>&1 ||
  fail "the virtual microphone did not carry the tone: $(cat "$T/tone.out")"
echo "virtual microphone: $(head -n 1 "$T/tone.out")"
wait_for 10 printed first "[mic] connected: " || fail "no connected line"
wait_for 10 printed first "[level] " || fail "no level line"
wait_for 10 printed first "[stats] latency " || fail "no stats line"
expect_has "own info records" "[info] " "$(cat "$T/first.err")"

# --- the greeting bytes themselves, which every phone is built against ---------
exec 3<>"/dev/tcp/127.0.0.1/$PORT"
printf 'SonvexCheck1' >&3
expect "greeting reply" "SonvexCheck2" "$(timeout 10 head -c 12 <&3)"
exec 3>&-

# --- a second serve is refused ------------------------------------------------
run serve --port $((PORT + 10))
expect "second rc" 1 "$RC"
expect "second refusal" "error: Sonvex CLI is already running (pid $SERVE)
Use the GUI or tray to switch modes, or stop the other process first" "$ERR"

# --- Ctrl+C -------------------------------------------------------------------
stop_serve INT
expect "ctrl-c rc" 0 "$RC"
expect "stop lines" "Stopping server...
[server] stopped" "$(tail -n 2 "$T/first.out")"
[[ -e $CFG/mode.lock ]] && fail "the lock stayed after Ctrl+C"

# --- kill -9 leaves a stale lock that the next serve takes over ----------------
start_serve killed --port "$PORT" --bind 127.0.0.1
wait_for 20 printed killed "Press Ctrl+C to stop" || fail "second run did not start"
kill -KILL "$SERVE"
wait "$SERVE" 2>/dev/null
[[ -e $CFG/mode.lock ]] || fail "kill -9 should leave the lock behind"
start_serve quiet --port "$PORT" --bind 127.0.0.1 -q
wait_for 20 printed quiet "Press Ctrl+C to stop" || fail "the stale lock was not taken over: $(cat "$T/quiet.err")"
"$PHONE_SIM" --port "$PORT" --tone 440 --duration 2 >"$T/phone2.out" 2>&1 || fail "phone-sim failed again"
wait_for 10 printed quiet "[mic] connected: " || fail "quiet: no connected line"
stop_serve TERM
expect "sigterm rc" 0 "$RC"
printed quiet "[level] " && fail "quiet printed level lines"
printed quiet "[stats] " && fail "quiet printed stats lines"
grep -qF "[info] " "$T/quiet.err" && fail "quiet printed info records"
printed quiet "[server] stopped" || fail "quiet: no stopped line"

# --- start failures give the lock back ----------------------------------------
run serve --port 0
expect "port 0 rc" 1 "$RC"
expect "port 0" "error: Audio server port must be between 1 and 65534" "$ERR"
[[ -e $CFG/mode.lock ]] && fail "lock left after a failed start"

PATH=/nonexistent run serve --mode usb --port "$PORT"
expect "usb rc" 1 "$RC"
expect "usb line" "Setting up USB mode (adb for Android, usbmuxd for iOS) on port $PORT" "$OUT"
expect_has "usb error" "error: enable_usb_mode failed: " "$ERR"
[[ -e $CFG/mode.lock ]] && fail "lock left after a failed USB set-up"

finish
