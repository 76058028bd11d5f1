#!/usr/bin/env bash
# A processing plugin in the live chain, as a user meets it: a WebAssembly plugin
# in text form that halves every block, saved as enabled, takes 6 dB off the
# phone's 440 Hz tone in the virtual microphone, measured against the same serve
# without it. Runs in a network namespace of its own, so nothing leaves loopback.
# Usage: plugin_dsp_test.sh SONVEX_CLI PHONE_SIM PLUGIN_HOST TONE_CHECK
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
PLUGIN_HOST=$3
TONE_CHECK=$4
PORT=18574

printed() { grep -qF -- "$2" "$T/$1.out"; }
logged() { grep -qF -- "$2" "$T/$1.err"; }
bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > $2)); }
ended() { ! kill -0 "$1" 2>/dev/null; }

mkdir -p "$CFG/plugins/half"
printf '%s' '{"id":"dev.test.wathalf","name":"half","version":"1.0.0","runtime":"wasm",' \
  '"entry":"main.wat","kind":"dsp","capabilities":["dsp.node"]}' >"$CFG/plugins/half/plugin.json"
cat >"$CFG/plugins/half/main.wat" <<'WAT'
(module
  (memory (export "memory") 1)
  (global $next (mut i32) (i32.const 1024))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $next))
    (global.set $next (i32.add (global.get $next) (local.get $n)))
    (local.get $p))
  (func (export "dealloc") (param i32 i32))
  (func (export "init") (result i32) (i32.const 0))
  ;; Halves each of the n samples at p in place.
  (func (export "process") (param $p i32) (param $n i32) (param $ch i32) (param $q f64)
    (result i32)
    (local $end i32)
    (local.set $end (i32.add (local.get $p) (i32.shl (local.get $n) (i32.const 2))))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $p) (local.get $end)))
        (f32.store (local.get $p) (f32.mul (f32.load (local.get $p)) (f32.const 0.5)))
        (local.set $p (i32.add (local.get $p) (i32.const 4)))
        (br $next)))
    (i32.const 0)))
WAT

# stream NAME: one serve, one phone streaming the tone, one recording checked by
# tone-check at the expected level; prints the measured RMS.
stream() {
  local name=$1 rms=$2 serve rec
  env --default-signal=INT,TERM SONVEX_LOG=info "$CLI" serve --port "$PORT" --bind 127.0.0.1 \
    >"$T/$name.out" 2>"$T/$name.err" &
  serve=$!
  PIDS+=("$serve")
  wait_for 20 printed "$name" "Press Ctrl+C to stop" || { fail "$name: serve did not start"; return; }
  parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left --format=s16le \
    --latency-msec=20 >"$T/$name.raw" 2>"$T/$name-rec.err" &
  rec=$!
  PIDS+=("$rec")
  wait_for 10 grown_past "$T/$name.raw" 0 || fail "$name: the monitor records nothing"
  "$PHONE_SIM" --port "$PORT" --tone 440 --amplitude 0.5 --duration 3 --late-report "$T/$name.late" \
    >"$T/$name-phone.out" 2>&1 || fail "$name: phone-sim failed: $(cat "$T/$name-phone.out")"
  wait_for 10 grown_past "$T/$name.raw" $(($(bytes_of "$T/$name.raw") + 48000)) ||
    fail "$name: the recording stalled"
  kill -TERM "$rec"
  wait "$rec" 2>/dev/null
  kill -INT "$serve"
  wait_for 15 ended "$serve" || fail "$name: serve did not end"
  wait "$serve" 2>/dev/null
  "$TONE_CHECK" "$T/$name.raw" --tone 440 --absent 1000 --rms "$rms" --rms-tolerance 0.05 \
    --min-ms 2500 --max-gap-ms 100 --purity-window-ms 100 --late-report "$T/$name.late" \
    >"$T/$name-tone.out" 2>&1 ||
    fail "$name: $(cat "$T/$name-tone.out")"
  echo "$name: $(head -n 1 "$T/$name-tone.out")"
}
rms_of() { sed -n 's/.*, rms \([0-9.]*\),.*/\1/p' "$T/$1-tone.out" | head -n 1; }

"$PLUGIN_HOST" mark dev.test.wathalf disabled >/dev/null 2>&1 || fail "could not mark the plugin"
stream plain 0.354
"$PLUGIN_HOST" mark dev.test.wathalf enabled >/dev/null 2>&1 || fail "could not mark the plugin"
stream halved 0.177
logged halved "[info] [plugins] enabled dev.test.wathalf" || fail "the plugin did not start: $(cat "$T/halved.err")"
grep -qF '"Plugin:' "$CFG/settings.json" 2>/dev/null && fail "the live chain was saved into settings.json"

plain=$(rms_of plain)
halved=$(rms_of halved)
if [[ -n $plain && -n $halved ]]; then
  db=$(awk -v a="$plain" -v b="$halved" 'BEGIN { printf "%.2f", 20 * log(b / a) / log(10) }')
  echo "the plugin changes the level by $db dB"
  awk -v d="$db" 'BEGIN { exit !(d >= -6.5 && d <= -5.5) }' || fail "level change $db dB, want -6.0 +- 0.5"
else
  fail "no level measured (plain [$plain], halved [$halved])"
fi

finish
