#!/usr/bin/env bash
# Calls after the output has rested: serve sits idle until its output stream rests,
# then a simulated phone streams speech at changing levels (TCP with PCM16, then UDP
# with Opus, each after another rest). What reaches the virtual microphone's monitor
# must hold the whole voice from its first block: no lost start, no hole, the level
# sent, closely correlated (see voice_check.py). Run on each sound server ./dev test
# starts; a server that cannot be reached fails the test.
# Runs in a network namespace of its own, so nothing leaves loopback.
# Usage: idle_call_test.sh SONVEX_CLI PHONE_SIM
if [[ -z "${SONVEX_TEST_PULSE:-}" ]]; then
  echo "SKIP: no private sound server (run through ./dev test)"
  exit 77
fi
if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  fi
  echo "SKIP: cannot create a network namespace"
  exit 77
fi
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh" "$1"
PHONE_SIM=$2
PORT=18594
PYTHON=/usr/bin/python3
CHECK=$HERE/../support/voice_check.py

pactl info >/dev/null 2>&1 || { fail "the test's sound server does not answer"; finish; }
echo "sound server: $(pactl info | sed -n 's/^Server Name: //p')"

printed() { grep -qF -- "$2" "$T/$1.out"; }
bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > $2)); }
# Resting: the output's last word on it is that it rests, not that voice woke it.
resting() {
  grep -E "the output stream (rests|plays again)" "$T/serve.err" | tail -n 1 | grep -qF "rests"
}

"$PYTHON" "$CHECK" make "$T/speech.wav" "$T/clean.f32" 5 >"$T/make.out" 2>&1 ||
  { fail "could not make the test speech: $(cat "$T/make.out")"; finish; }

SONVEX_LOG=debug env --default-signal=INT,TERM "$CLI" serve --port "$PORT" --bind 127.0.0.1 \
  >"$T/serve.out" 2>"$T/serve.err" &
SERVE=$!
PIDS+=("$SERVE")
wait_for 20 printed serve "Press Ctrl+C to stop" || { fail "serve did not start: $(cat "$T/serve.err")"; finish; }
expect_has "plays into the virtual microphone" "Playing into: Sonvex Virtual Microphone" "$(cat "$T/serve.out")"

# call NAME PHONE_ARGS...: waits for a rest, streams the speech, checks the recording.
call() {
  local name=$1 rec
  shift
  parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left \
    --format=s16le --latency-msec=20 >"$T/$name.raw" 2>"$T/$name-rec.err" &
  rec=$!
  PIDS+=("$rec")
  wait_for 10 grown_past "$T/$name.raw" 0 || fail "$name: the monitor records nothing"
  wait_for 30 resting || fail "$name: the output never rested"
  "$PHONE_SIM" --port "$PORT" "$@" --wav "$T/speech.wav" >"$T/$name-phone.out" 2>&1 ||
    fail "$name: phone-sim failed: $(cat "$T/$name-phone.out")"
  # Half a second more holds the tail.
  wait_for 10 grown_past "$T/$name.raw" $(($(bytes_of "$T/$name.raw") + 48000)) ||
    fail "$name: the recording stalled"
  kill -TERM "$rec"
  wait "$rec" 2>/dev/null
  "$PYTHON" "$CHECK" check "$T/clean.f32" "$T/$name.raw" >"$T/$name-check.out" 2>&1 ||
    fail "$name: the voice did not arrive whole after the rest: $(cat "$T/$name-check.out")"
  echo "$name: $(head -n 1 "$T/$name-check.out")"
}

call tcp-pcm16 --transport tcp --codec pcm16
call udp-opus --transport udp --codec opus
# A loaded machine may underrun the output now and then; the voice checks above judge
# what that cost. Said, not failed.
grep -F "Output underrun" "$T/serve.err" | sed 's/^/note: /'

kill -INT "$SERVE"
wait_for 15 eval '! kill -0 "$SERVE" 2>/dev/null' || fail "serve did not stop"
finish
