#!/usr/bin/env bash
# A Linux user's first day with sonvex-cli, against a sound server of this test's own
# that is not up yet when serve starts: serve names where it plays and how phones
# reach it, keeps trying the output until the sound server comes, a phone's mute
# ends with that phone, SIGHUP stops serve cleanly, mics agrees with mics --install, the
# echo canceller listens to the speakers and never to the Sonvex sink,
# and the refusals of a port in use and of an absurd gain name what is wrong.
# Runs in a network namespace of its own, so nothing leaves loopback.
# Usage: linux_road_test.sh SONVEX_CLI PHONE_SIM TONE_CHECK
if ! command -v pulseaudio >/dev/null || ! command -v parecord >/dev/null; then
  echo "SKIP: pulseaudio and parecord are needed"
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
PORT=19554

# The sound server of this test: its own runtime folder, so the shared test daemon
# (if any) is never seen nor touched.
unset PULSE_SERVER PULSE_RUNTIME_PATH
export XDG_RUNTIME_DIR=$T/run
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

start_serve() {
  local name=$1
  shift
  env --default-signal=INT,TERM,HUP "$CLI" serve "$@" >"$T/$name.out" 2>"$T/$name.err" &
  SERVE=$!
  PIDS+=("$SERVE")
}
printed() { grep -qF -- "$2" "$T/$1.out"; }
logged() { grep -qF -- "$2" "$T/$1.err"; }
bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > $2)); }
ended() { ! kill -0 "$1" 2>/dev/null; }
stop_serve() {
  kill "-$1" "$SERVE"
  wait_for 15 ended "$SERVE" || fail "serve did not end after SIG$1"
  wait "$SERVE"
  RC=$?
}
# record SINK FILE: the sink's monitor, raw s16le mono 48 kHz; PID in REC.
record() {
  parecord --raw --device="$1.monitor" --rate=48000 --channels=1 --channel-map=front-left --format=s16le \
    --latency-msec=20 >"$2" 2>"$T/parecord.err" &
  REC=$!
  PIDS+=("$REC")
  wait_for 10 grown_past "$2" 0 || fail "the monitor of $1 records nothing: $(cat "$T/parecord.err")"
}
end_record() {
  wait_for 10 grown_past "$1" $(($(bytes_of "$1") + 48000)) || fail "the recording stalled"
  kill -TERM "$REC"
  wait "$REC" 2>/dev/null
}

# --- no sound server at the start: serve says so and keeps trying ---------------
start_serve first --port "$PORT" --bind 127.0.0.1
wait_for 30 printed first "Press Ctrl+C to stop" || fail "serve did not start: $(cat "$T/first.err")"
expect "start lines" "Server started on port $PORT
Playing into: no output device yet; retrying in the background (see the log)
Phones reach this PC at: 127.0.0.1 (port $PORT/tcp, $((PORT + 1))/udp)
Press Ctrl+C to stop" "$(head -n 4 "$T/first.out")"
expect_has "retry said" "[Audio] Retrying the output device in the background until it opens" \
  "$(cat "$T/first.err")"

start_pulse || { fail "pulseaudio did not start: $(tail -n 20 "$T"/*.log)"; finish; }
# The retries back off (1, 2, 4, 8 s): the sound server is found within about 15 s.
wait_for 40 logged first "[Audio] Output device reopened" ||
  fail "the output never opened after the sound server came: $(cat "$T/first.err")"
# No virtual microphone here: the warning says where the phone is heard instead.
expect_has "fallback named" "The phone is now heard on 'Speakers', the default output device" \
  "$(cat "$T/first.err")"

# --- the phone is heard where serve said -----------------------------------------
record speakers "$T/first.raw"
"$PHONE_SIM" --port "$PORT" --tone 440 --amplitude 0.5 --duration 2 --late-report "$T/late1.txt" \
  >"$T/phone1.out" 2>&1 || fail "phone-sim failed: $(cat "$T/phone1.out")"
end_record "$T/first.raw"
"$TONE_CHECK" "$T/first.raw" --tone 440 --absent 1000 --rms 0.354 --min-ms 1800 --max-gap-ms 100 \
  --purity-window-ms 100 --late-report "$T/late1.txt" >"$T/tone1.out" 2>&1 ||
  fail "the tone did not play after the late sound server: $(cat "$T/tone1.out")"

# --- a phone that muted and hung up leaves the next phone heard -------------------
"$PHONE_SIM" --port "$PORT" --tone 440 --duration 1 --mute 0.2:on >"$T/muter.out" 2>&1 ||
  fail "the muting phone failed: $(cat "$T/muter.out")"
wait_for 10 printed first "[mic] muted: true" || fail "the phone's mute was not seen"
wait_for 10 printed first "[mic] muted: false" || fail "the phone's mute outlived its connection"
record speakers "$T/after.raw"
"$PHONE_SIM" --port "$PORT" --tone 440 --amplitude 0.5 --duration 2 --late-report "$T/late2.txt" \
  >"$T/phone2.out" 2>&1 || fail "phone-sim failed: $(cat "$T/phone2.out")"
end_record "$T/after.raw"
"$TONE_CHECK" "$T/after.raw" --tone 440 --absent 1000 --rms 0.354 --min-ms 1800 --max-gap-ms 100 \
  --purity-window-ms 100 --late-report "$T/late2.txt" >"$T/tone2.out" 2>&1 ||
  fail "the phone after a muted one was not heard: $(cat "$T/tone2.out")"

# --- a change saved while serving says when it applies ---------------------------
run settings set gain 1e9
expect "absurd gain rc" 2 "$RC"
expect "absurd gain" "error: gain must be between -50 and 50 dB, got 1e9" "$ERR"
run settings set gain 6
expect "gain rc" 0 "$RC"
expect "gain" "gain = 6.0" "$OUT"
expect "gain note" "note: Sonvex CLI (pid $SERVE) is running and keeps its current settings; the change applies at its next start" "$ERR"
run settings set gain 0

# --- SIGHUP (the terminal closed) stops like Ctrl+C ------------------------------
stop_serve HUP
expect "sighup rc" 0 "$RC"
expect "stop lines" "Stopping server...
[server] stopped" "$(tail -n 2 "$T/first.out")"
[[ -e $CFG/mode.lock ]] && fail "the lock stayed after SIGHUP"
run settings set gain 0
expect "no note without a server" "" "$ERR"

# --- mics agrees with mics --install ---------------------------------------------
run mics
expect "mics before" "Sonvex virtual microphone status:
  Sonvex Virtual Microphone (Sonvex plays into it): false
  Sonvex Microphone (applications record from it): false
  create them with: sonvex-cli mics --install" "$OUT"
run mics --install
expect "install rc" 0 "$RC"
expect_has "install" '"success": true' "$OUT"
run mics
expect "mics after" "Sonvex virtual microphone status:
  Sonvex Virtual Microphone (Sonvex plays into it): true
  Sonvex Microphone (applications record from it): true" "$OUT"

# --- now serve names the virtual microphone; the echo canceller hears the speakers --
# Even with the Sonvex sink as the default device, the reference is what the user hears.
pactl set-default-sink sonvex_mic
run settings set aecEnabled true
start_serve second --port "$PORT" --bind 127.0.0.1
wait_for 30 printed second "Press Ctrl+C to stop" || fail "serve did not start again: $(cat "$T/second.err")"
# The echo canceller's "[aec] enabled" event may come before or after the start lines.
expect "second start" "Playing into: Sonvex Virtual Microphone" "$(grep -v '^\[aec\]' "$T/second.out" | sed -n 2p)"
logged second "The phone is now heard on" && fail "a fallback warning with the microphone present"
"$PHONE_SIM" --port "$PORT" --tone 440 --duration 1.5 >"$T/phone3.out" 2>&1 || fail "phone-sim failed: $(cat "$T/phone3.out")"
wait_for 10 logged second "[Loopback] PulseAudio: capturing from " || fail "no loopback: $(cat "$T/second.err")"
expect_has "echo reference" "[Loopback] PulseAudio: capturing from 'Speakers'" "$(cat "$T/second.err")"
stop_serve INT

# --- with no device the user hears, echo cancellation says it has no reference ------
pactl unload-module "$(pactl list short modules | awk '/sink_name=speakers/ { print $1 }')"
start_serve third --port "$PORT" --bind 127.0.0.1
wait_for 30 printed third "Press Ctrl+C to stop" || fail "serve did not start a third time"
"$PHONE_SIM" --port "$PORT" --tone 440 --duration 1.5 >"$T/phone4.out" 2>&1 || fail "phone-sim failed: $(cat "$T/phone4.out")"
wait_for 10 printed third "[warn] AEC disabled: reference_lost" || fail "no AEC warning: $(cat "$T/third.out")"
expect_has "no reference said" "echo cancellation has no reference" "$(cat "$T/third.err")"
run settings set aecEnabled false

# --- a port in use is named -------------------------------------------------------
run serve --port "$PORT" --bind 127.0.0.1
expect "second serve refused" 1 "$RC"
stop_serve INT
python3 -c 'import socket,sys,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1); print("up", flush=True); time.sleep(60)' \
  "$PORT" >"$T/holder.out" &
HOLDER=$!
PIDS+=("$HOLDER")
wait_for 10 grep -q up "$T/holder.out" || fail "the port holder did not start"
run serve --port "$PORT" --bind 127.0.0.1
expect "port in use rc" 1 "$RC"
expect "port in use" "error: Failed to start network server: Address already in use (TCP 127.0.0.1:$PORT)" \
  "$(tail -n 1 <<<"$ERR")"
kill -KILL "$HOLDER"
wait "$HOLDER" 2>/dev/null

finish
