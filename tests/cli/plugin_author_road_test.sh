#!/usr/bin/env bash
# Four plugins made the way an author makes them, from the templates and with
# Debian's own tool chains, installed into the plugins folder and heard in the
# Sonvex microphone of a running serve while a phone streams a tone: a text-format
# gain of 0.5, a native gain of 0.25, a Rust biquad low-pass, and a panel plugin
# whose trigger (what its slider sends) sets the low-pass's cutoff. Each level is
# measured on the monitor of the virtual microphone against the same serve
# without plugins. Runs in a network namespace of its own.
# Usage: plugin_author_road_test.sh SONVEX_CLI PHONE_SIM PLUGIN_HOST TONE_CHECK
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
PORT=18576
FIXTURES=$(cd "$(dirname "$0")" && pwd)/plugin_author
for need in /usr/bin/cargo /usr/bin/rustc /usr/lib/rustlib/wasm32-unknown-unknown/lib; do
  [[ -e $need ]] || fail "$need is missing: ./dev setup test installs Debian's rustc, cargo and libstd-rust-dev-wasm32"
done
((FAILURES == 0)) || finish
unset RUSTC RUSTUP_TOOLCHAIN RUSTUP_HOME RUSTFLAGS CARGO_TARGET_DIR CARGO_BUILD_TARGET
export CARGO_HOME=$T/cargo PATH=$T/python:/usr/bin:/bin
W=$T/work
mkdir -p "$W"
cd "$W" || exit 1

printed() { grep -qF -- "$2" "$T/$1.out"; }
bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > $2)); }
ended() { ! kill -0 "$1" 2>/dev/null; }
step() { echo "\$ sonvex-cli $*"; run "$@"; [[ -n $OUT ]] && echo "$OUT"; [[ -n $ERR ]] && echo "$ERR"; expect "$* rc" 0 "$RC"; }

# --- the author's commands -------------------------------------------------------
step plugin create dev.test.half --lang wat --kind dsp --capabilities dsp.node
python3 "$FIXTURES/replace_fns.py" half/main.wat "$FIXTURES/gain.wat"
step plugin create dev.test.quarter --runtime native --kind dsp --capabilities dsp.node
python3 "$FIXTURES/replace_fns.py" quarter/src/lib.rs "$FIXTURES/native_gain.rs"
step plugin create dev.test.lowpass --kind dsp --capabilities dsp.node,config.read,config.write
python3 "$FIXTURES/replace_fns.py" lowpass/src/lib.rs "$FIXTURES/lowpass.rs"
step plugin create dev.test.lpanel --lang wat --kind ui --capabilities message.send
python3 "$FIXTURES/replace_fns.py" lpanel/main.wat "$FIXTURES/panel.wat"
python3 - lpanel/panel.html "$FIXTURES/panel.html" <<'PY'
import re, sys
page, body = sys.argv[1], open(sys.argv[2]).read()
text = open(page).read()
text = re.sub(r"(<body>\n).*(</body>)", lambda m: m.group(1) + body + m.group(2), text, flags=re.S)
open(page, "w").write(text)
PY
# The edits are built as `plugin dev` builds them on a save.
for dir in half quarter lowpass lpanel; do
  "$CLI" plugin dev "$dir" -i 1000 >"$T/dev-$dir.out" 2>&1 &
  dev=$!
  PIDS+=("$dev")
  wait_for 300 printed "dev-$dir" "watching $dir" || fail "dev $dir: $(cat "$T/dev-$dir.out")"
  kill "$dev"
  cat "$T/dev-$dir.out"
  grep -q "build failed" "$T/dev-$dir.out" && fail "$dir did not build"
done
for id in half quarter lowpass lpanel; do
  step plugin validate "$id"
done
for id in dev.test.half dev.test.quarter dev.test.lowpass dev.test.lpanel; do
  step plugin disable "$id"
done

# stream NAME TONE [band]: one serve, one phone streaming the tone, the monitor
# recorded; prints what tone-check measured, unless the level is to be read off
# the spectrum (band).
stream() {
  local name=$1 tone=$2 band=${3:-} serve rec
  env --default-signal=INT,TERM SONVEX_LOG=info "$CLI" serve --port "$PORT" --bind 127.0.0.1 \
    >"$T/$name.out" 2>"$T/$name.err" &
  serve=$!
  PIDS+=("$serve")
  wait_for 30 printed "$name" "Press Ctrl+C to stop" || { fail "$name: serve did not start"; return; }
  SERVE=$serve
  parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left --format=s16le \
    --latency-msec=20 >"$T/$name.raw" 2>"$T/$name-rec.err" &
  rec=$!
  PIDS+=("$rec")
  wait_for 10 grown_past "$T/$name.raw" 0 || fail "$name: the monitor records nothing"
  "$PHONE_SIM" --port "$PORT" --tone "$tone" --amplitude 0.5 --duration 3 --late-report "$T/$name.late" \
    >"$T/$name-phone.out" 2>&1 || fail "$name: phone-sim failed: $(cat "$T/$name-phone.out")"
  wait_for 10 grown_past "$T/$name.raw" $(($(bytes_of "$T/$name.raw") + 48000)) ||
    fail "$name: the recording stalled"
  kill -TERM "$rec"
  wait "$rec" 2>/dev/null
  [[ -n ${KEEP_SERVING:-} ]] && return
  stop_serve
  [[ -z $band ]] && measure "$name" "$tone"
}
stop_serve() {
  kill -INT "$SERVE"
  wait_for 15 ended "$SERVE" || fail "serve did not end"
  wait "$SERVE" 2>/dev/null
}
measure() {
  local absent=1000
  [[ $2 == 1000 ]] && absent=440
  "$TONE_CHECK" "$T/$1.raw" --tone "$2" --absent "$absent" --min-ms 2500 --max-gap-ms 100 \
    --purity-window-ms 100 --late-report "$T/$1.late" >"$T/$1-tone.out" 2>&1
  RMS[$1]=$(sed -n 's/.*, rms \([0-9.]*\),.*/\1/p' "$T/$1-tone.out" | head -n 1)
  echo "$1: $(head -n 1 "$T/$1-tone.out")"
}
declare -A RMS
# band_db NAME REFERENCE HZ WANT TOLERANCE: the energy near HZ in the recording of
# NAME against that of REFERENCE, in dB (both hold one tone of the same length;
# a tone attenuated this far is below what tone-check looks for).
band_db() {
  local d
  d=$(/usr/bin/python3 - "$T/$1.raw" "$T/$2.raw" "$3" <<'PY'
import sys, numpy as np
def energy(path, hz):
    x = np.fromfile(path, dtype="<i2").astype(np.float64) / 32768.0
    spectrum = np.abs(np.fft.rfft(x)) ** 2
    freqs = np.fft.rfftfreq(len(x), 1 / 48000)
    return spectrum[np.abs(freqs - hz) <= 30].sum()
print("%.2f" % (10 * np.log10(energy(sys.argv[1], float(sys.argv[3])) / energy(sys.argv[2], float(sys.argv[3])))))
PY
)
  echo "$1: $d dB at $3 Hz against $2"
  awk -v d="$d" -v w="$4" -v t="$5" 'BEGIN { exit !(d >= w - t && d <= w + t) }' ||
    fail "$1: $d dB at $3 Hz, want $4 +- $5; serve said: $(grep -i -E 'plugin|dsp|warn|error' "$T/$1.err" | tail -n 15)"
}
# db NAME REFERENCE WANT TOLERANCE: the level of NAME against REFERENCE in dB.
db() {
  local a=${RMS[$2]:-} b=${RMS[$1]:-} d
  [[ -n $a && -n $b ]] || { fail "$1: no level measured ([$a] [$b])"; return; }
  d=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", 20 * log(b / a) / log(10) }')
  echo "$1: $d dB against $2"
  awk -v d="$d" -v w="$3" -v t="$4" 'BEGIN { exit !(d >= w - t && d <= w + t) }' ||
    fail "$1: $d dB, want $3 +- $4; serve said: $(grep -i -E 'plugin|dsp|warn|error' "$T/$1.err" | tail -n 15)"
}

stream plain440 440
stream plain4k 4000

step plugin install half
step plugin enable dev.test.half
stream half 440
db half plain440 -6.02 0.5
grep -qF "[info] [plugins] enabled dev.test.half" "$T/half.err" || fail "half not enabled: $(cat "$T/half.err")"
step plugin disable dev.test.half

step plugin install quarter
step plugin enable dev.test.quarter
stream quarter 440
db quarter plain440 -12.04 0.5
step plugin disable dev.test.quarter

step plugin install lowpass
step plugin enable dev.test.lowpass
# Installed while a serve runs: it says the serve keeps what it loaded.
KEEP_SERVING=1 stream lowpass1k 4000 band
echo "(serve running)"
step plugin install lpanel
expect "install under serve" "note: Sonvex CLI (pid $SERVE) is running and keeps the plugins it loaded at its start; the change applies at its next start" "$ERR"
stop_serve
band_db lowpass1k plain4k 4000 -24 5
grep -qF "low-pass at 1000 Hz" "$T/lowpass1k.err" || fail "no cutoff line: $(cat "$T/lowpass1k.err")"

# The panel's slider sends a trigger "cutoff" with the value; the panel plugin
# passes it on to the low-pass, which takes and saves it.
step plugin enable dev.test.lpanel
echo "\$ plugin-host trigger dev.test.lpanel cutoff 500   # what the panel's slider sends"
"$PLUGIN_HOST" trigger dev.test.lpanel cutoff 500 + wait 500 >"$T/trigger.out" 2>&1 ||
  fail "trigger: $(cat "$T/trigger.out")"
grep -F "low-pass at 500 Hz" "$T/trigger.out" || fail "the low-pass did not take the panel's cutoff: $(cat "$T/trigger.out")"
stream lowpass500 4000 band
grep -qF "low-pass at 500 Hz" "$T/lowpass500.err" || fail "the saved cutoff was not used: $(cat "$T/lowpass500.err")"
band_db lowpass500 plain4k 4000 -36 8

finish
