#!/usr/bin/env bash
# The README's road from the Debian package, unpacked into a fresh root with its
# programs on PATH, against a sound server of this test's own of the kind the test run
# names: `sonvex-cli mics --install` makes the virtual microphone (on PipeWire from the
# drop-in of the installed resources), `sonvex-cli serve` starts, and a simulated
# phone's tone arrives in the virtual microphone.
# Runs in a network namespace of its own, so nothing leaves loopback.
# Usage: serve_test.sh PACKAGE_DIR PHONE_SIM TONE_CHECK
if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  unshare -n true 2>/dev/null || { echo "FAIL: cannot create a network namespace" >&2; exit 1; }
  exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh" "$1"
PHONE_SIM=$2
TONE_CHECK=$3
PORT=20554
KIND=${SONVEX_TEST_SOUND_SERVER:-pulseaudio}
sound_server_kinds | grep -qx "$KIND" || { fail "$KIND is not installed"; finish; }
PATH=$R/bin:$PATH
CLI=sonvex-cli
export XDG_CONFIG_HOME=$HOME/.config
unset APPDATA
CFG=$XDG_CONFIG_HOME/sonvex
# Marks the installed drop-in, so that the copy mics --install makes is known to come
# from the package and not from the source tree the build remembers.
DROP_IN=$R/share/sonvex/alsa/sonvex-pipewire.conf
echo "# installed by the package test" >>"$DROP_IN"

start_pulse || { fail "the $KIND did not start: $(tail -n 5 "$T"/*.log)"; finish; }
expect "found on PATH" "$R/bin/sonvex-cli" "$(command -v sonvex-cli)"

# --- the virtual microphone ----------------------------------------------------------
run mics --install
expect "mics --install rc" 0 "$RC"
run mics
expect_has "mics sees both" "Sonvex Virtual Microphone (Sonvex plays into it): true
  Sonvex Microphone (applications record from it): true" "$OUT"
if [[ $KIND == pipewire ]]; then
  cmp -s "$DROP_IN" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/sonvex-pipewire.conf" ||
    fail "mics --install did not copy the installed drop-in"
fi

# --- serve, and a phone heard in the virtual microphone --------------------------------
bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > $2)); }
start_serve "$PORT" || { fail "serve did not start"; finish; }
expect "plays into the virtual microphone" "Playing into: Sonvex Virtual Microphone" "$(sed -n 2p "$T/serve.out")"
parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left --format=s16le \
  --latency-msec=20 >"$T/mic.raw" 2>"$T/parecord.err" &
REC=$!
PIDS+=("$REC")
wait_for 10 grown_past "$T/mic.raw" 0 || fail "the monitor records nothing: $(cat "$T/parecord.err")"
"$PHONE_SIM" --port "$PORT" --tone 440 --amplitude 0.5 --duration 2 --late-report "$T/late.txt" \
  >"$T/phone.out" 2>&1 || fail "phone-sim failed: $(cat "$T/phone.out")"
wait_for 10 grown_past "$T/mic.raw" $(($(bytes_of "$T/mic.raw") + 48000)) || fail "the recording stalled"
kill -TERM "$REC"
wait "$REC" 2>/dev/null
"$TONE_CHECK" "$T/mic.raw" --tone 440 --absent 1000 --rms 0.354 --min-ms 1800 --max-gap-ms 100 \
  --purity-window-ms 100 --late-report "$T/late.txt" >"$T/tone.out" 2>&1 ||
  fail "the virtual microphone did not carry the tone: $(cat "$T/tone.out")"
echo "virtual microphone: $(head -n 1 "$T/tone.out")"
kill -INT "$SERVE"
wait_for 15 grep -qF "[server] stopped" "$T/serve.out" || fail "serve did not stop on Ctrl+C"

finish
