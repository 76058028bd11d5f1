#!/usr/bin/env bash
# Processing-node plugins that attack the audio path from off it, in sonvex-cli serve
# while a phone streams 8 s of a tone: one keeps 64 intervals of 10 ms busy near its
# fuel budget, one reads a 7 MB file 200 times when the phone's arrival reaches it.
# Their handlers run on their own threads and the audio thread never waits for them:
# the tone reaches the virtual microphone with no gap over 20 ms. Runs in a network
# namespace of its own.
# Usage: serve_audio_path_test.sh SONVEX_CLI PHONE_SIM PLUGIN_HOST TONE_CHECK MAKE_WASM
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
HERE=$(dirname "$0")
. "$HERE/../../cli/lib.sh" "$1"
PHONE_SIM=$2
PLUGIN_HOST=$3
TONE_CHECK=$4
MAKE_WASM=$5
PORT=18731

printed() { grep -qF -- "$2" "$T/$1.out"; }
logged() { grep -qF -- "$1" "$T/serve.err"; }
bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > $2)); }
ended() { ! kill -0 "$1" 2>/dev/null; }

mkdir -p "$CFG/plugins"
python3 "$MAKE_WASM" "$CFG/plugins" wasm_dsp_interval_storm wasm_dsp_slow_event ||
  fail "could not write the WebAssembly cases"
for id in dev.hostile.wasmdspintervalstorm dev.hostile.wasmdspslowevent; do
  "$PLUGIN_HOST" mark "$id" enabled >/dev/null 2>"$T/mark.err" || fail "mark $id: $(cat "$T/mark.err")"
done

env --default-signal=INT,TERM SONVEX_LOG=info "$CLI" serve --port "$PORT" --bind 127.0.0.1 \
  >"$T/serve.out" 2>"$T/serve.err" &
SERVE=$!
PIDS+=("$SERVE")
wait_for 60 printed serve "Press Ctrl+C to stop" || fail "serve did not start: $(tail -c 2000 "$T/serve.err")"
logged "[plugins] enabled dev.hostile.wasmdspintervalstorm" || fail "the interval storm did not start"
logged "[plugins] enabled dev.hostile.wasmdspslowevent" || fail "the slow event handler did not start"

parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left --format=s16le \
  --latency-msec=20 >"$T/rec.raw" 2>"$T/rec.err" &
REC=$!
PIDS+=("$REC")
wait_for 10 grown_past "$T/rec.raw" 0 || fail "the monitor records nothing"
"$PHONE_SIM" --port "$PORT" --tone 440 --amplitude 0.5 --duration 8 --late-report "$T/late" \
  >"$T/phone.out" 2>&1 || fail "phone-sim failed: $(cat "$T/phone.out")"
wait_for 10 grown_past "$T/rec.raw" $(($(bytes_of "$T/rec.raw") + 48000)) || fail "the recording stalled"
kill -TERM "$REC"
wait "$REC" 2>/dev/null

ended "$SERVE" && fail "serve ended while the phone streamed: $(tail -c 1000 "$T/serve.err")"
# The slow handler did run while the phone streamed.
wait_for 30 logged "[dev.hostile.wasmdspslowevent] slow event done" ||
  fail "the slow event handler never ran"
kill -INT "$SERVE"
wait_for 30 ended "$SERVE" || fail "serve did not end"
wait "$SERVE"
rc=$?
((rc == 0)) || fail "serve exited with $rc: $(tail -c 3000 "$T/serve.err")"

"$TONE_CHECK" "$T/rec.raw" --tone 440 --absent 1000 --rms 0.354 --rms-tolerance 0.05 \
  --min-ms 7500 --max-gap-ms 20 --purity-window-ms 100 --late-report "$T/late" >"$T/tone.out" 2>&1 ||
  fail "the voice did not flow: $(cat "$T/tone.out")"
echo "tone: $(head -n 1 "$T/tone.out")"
finish
