#!/usr/bin/env bash
# Noise reduction end to end: a simulated phone streams espeak-ng speech mixed
# with pink noise at 5 dB SNR (PCM16) to sonvex-cli serve, once with nsEnabled
# off and once each with nsType "Silvane" and "RNNoise" set in settings.json
# before the start; the virtual microphone's monitor is recorded. In each
# engine's recording the noise in the speech pauses must be at least 10 dB below
# the run without noise reduction, and the speech must stay (see denoise_check.py).
# Runs in a network namespace of its own, so nothing leaves loopback.
# Usage: denoise_test.sh SONVEX_CLI PHONE_SIM
if [[ -z "${SONVEX_TEST_PULSE:-}" ]]; then
  echo "SKIP: no private PulseAudio daemon (run through ./dev test)"
  exit 77
fi
command -v espeak-ng >/dev/null || { echo "SKIP: espeak-ng is not installed"; exit 77; }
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
PORT=18574
PYTHON=/usr/bin/python3

printed() { grep -qF -- "$2" "$T/$1.out"; }
bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > $2)); }
ended() { ! kill -0 "$1" 2>/dev/null; }

# The test speech is made while the first serve starts.
"$PYTHON" "$HERE/denoise_check.py" make "$T/noisy.wav" "$T/clean.f32" >"$T/make.out" 2>&1 &
MAKING=$!
PIDS+=("$MAKING")
# made: waits for the speech, which the phone streams.
made() {
  [[ -n $MAKING ]] || return 0
  wait "$MAKING" || { fail "could not make the test speech: $(cat "$T/make.out")"; finish; }
  MAKING=""
}

# stream NAME: one serve with the current settings, one phone, one recording.
stream() {
  local name=$1 serve rec
  env --default-signal=INT,TERM "$CLI" serve --port "$PORT" --bind 127.0.0.1 \
    >"$T/$name.out" 2>"$T/$name.err" &
  serve=$!
  PIDS+=("$serve")
  wait_for 20 printed "$name" "Press Ctrl+C to stop" || { fail "$name: serve did not start"; return; }
  made
  parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left --format=s16le \
    --latency-msec=20 >"$T/$name.raw" 2>"$T/$name-rec.err" &
  rec=$!
  PIDS+=("$rec")
  wait_for 10 grown_past "$T/$name.raw" 0 || fail "$name: the monitor records nothing"
  "$PHONE_SIM" --port "$PORT" --codec pcm16 --wav "$T/noisy.wav" >"$T/$name-phone.out" 2>&1 ||
    fail "$name: phone-sim failed: $(cat "$T/$name-phone.out")"
  wait_for 10 grown_past "$T/$name.raw" $(($(bytes_of "$T/$name.raw") + 48000)) ||
    fail "$name: the recording stalled"
  kill -TERM "$rec"
  wait "$rec" 2>/dev/null
  kill -INT "$serve"
  wait_for 15 ended "$serve" || fail "$name: serve did not end"
  wait "$serve" 2>/dev/null
}

run settings set nsEnabled false
stream off
run settings set nsEnabled true
# All wet: the default half keeps half the noisy input in the mix.
run settings set nsIntensity 100
ENGINES=(Silvane RNNoise)
for engine in "${ENGINES[@]}"; do
  run settings set nsType "$engine"
  expect "$engine set" "nsType = \"$engine\"" "$OUT"
  stream "$engine"
done
# The recordings are judged side by side once nothing plays any more.
checks=()
for engine in "${ENGINES[@]}"; do
  "$PYTHON" "$HERE/denoise_check.py" check "$T/clean.f32" "$T/off.raw" "$T/$engine.raw" \
    >"$T/$engine-check.out" 2>&1 &
  checks+=("$!")
  PIDS+=("$!")
done
for i in "${!ENGINES[@]}"; do
  engine=${ENGINES[i]}
  wait "${checks[i]}" || fail "$engine: $(cat "$T/$engine-check.out")"
  echo "$engine: $(tail -n 1 "$T/$engine-check.out")"
done
grep -qF "[DSP] Silvane native model ready (L, embedded)" "$T/Silvane.err" "$T/Silvane.out" ||
  fail "no model-ready line: $(cat "$T/Silvane.err")"

finish
