#!/usr/bin/env bash
# A long call against a phone whose clock runs fast or slow: the real sonvex-cli serve
# on a private PulseAudio daemon, phone-sim streaming a quiet 440 Hz tone with a click
# every second over TCP with its send clock skewed, and the virtual microphone's
# monitor recorded. Reports the delay from phone to virtual microphone at the start
# and at the end, the longest gap in the recording and the audio thrown away. A
# benchmark, not a test: it takes as long as the call and passes no judgement.
#
#   tests/bench/drift_run.sh PPM [SECONDS]      # e.g. -500 or 2000; 180 s by default
#
# Environment: SONVEX_CLI, PHONE_SIM (default build/bin/...), REALTIME (1: run with
# real-time scheduling, which needs root; 0: as started), FRAME_MS (phone-sim's
# packet length, 20), CODEC (pcm16: clicks stay sharp and the codec adds no gaps of
# its own), TRANSPORT (tcp or udp), SOUND_SERVER (pulseaudio or pipewire), KEEP (a folder that receives the
# recording and the programs' output). Needs the sound server, parecord, python3 and
# unshare (run as root); runs in a
# network namespace of its own, so nothing leaves loopback.
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PPM=${1:?usage: drift_run.sh PPM [SECONDS]}
SECONDS_LONG=${2:-180}
SONVEX_CLI=${SONVEX_CLI:-$ROOT/build/bin/sonvex-cli}
PHONE_SIM=${PHONE_SIM:-$ROOT/build/bin/phone-sim}
FRAME_MS=${FRAME_MS:-20}
CODEC=${CODEC:-pcm16}
MEASURE=$ROOT/tests/bench/drift_measure.py

if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
. "$ROOT/tests/cli/lib.sh" "$SONVEX_CLI"
PORT=18554
# Everything started from here on inherits the scheduling: on a machine busy with other
# work the sound server, the program, phone-sim and the recorder then run when they
# are due, so the figures show the program's drift handling rather than the load.
if [[ "${REALTIME:-1}" == 1 ]] && chrt -r -p 10 $$ >/dev/null 2>&1; then
  SCHED="round-robin real-time, priority 10"
else
  SCHED="normal"
fi
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

# A private sound server with the virtual microphone (SOUND_SERVER: pulseaudio, the
# default, or pipewire); stopped with the rest.
sound_server_start_test "${SOUND_SERVER:-pulseaudio}" "$T/sound" || exit 1
echo "sound server: $(pactl info | sed -n 's/^Server Name: //p')"
trap cleanup EXIT

bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > $2)); }

start_serve "$PORT" || exit 1

# parecord writes into a pipe that the stamping reader drains; stopping parecord (by its
# PID) ends the pipe, and the reader then writes its file and ends.
mkfifo "$T/mic.fifo"
python3 "$MEASURE" record "$T/mic.raw" "$T/mic.stamps" <"$T/mic.fifo" &
STAMPER=$!
PIDS+=("$STAMPER")
parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left --format=s16le \
  --latency-msec=20 >"$T/mic.fifo" 2>"$T/parecord.err" &
REC=$!
PIDS+=("$REC")
wait_for 10 grown_past "$T/mic.raw" 0 || { cat "$T/parecord.err" >&2; exit 1; }

"$PHONE_SIM" --port "$PORT" --transport "${TRANSPORT:-tcp}" --codec "$CODEC" --frame-ms "$FRAME_MS" --tone 440 --amplitude 0.1 \
  --click-every 1 --clock-ppm "$PPM" --duration "$SECONDS_LONG" --late-report "$T/late.txt" \
  >"$T/phone.out" 2>&1 || { echo "phone-sim failed:" >&2; cat "$T/phone.out" >&2; exit 1; }
sleep 1
kill -TERM "$REC"
wait "$REC" 2>/dev/null
wait "$STAMPER"
kill -INT "$SERVE"
wait "$SERVE" 2>/dev/null

echo "== $(basename "$SONVEX_CLI") at $SONVEX_CLI, phone clock $PPM ppm, ${FRAME_MS} ms $CODEC packets, ${SECONDS_LONG} s"
grep -h "^late:" "$T/phone.out"
if [[ -n "${KEEP:-}" ]]; then
  mkdir -p "$KEEP" && cp "$T"/{mic.raw,mic.stamps,phone.out,serve.err} "$KEEP"/
  [[ -f $T/late.txt ]] && cp "$T/late.txt" "$KEEP"/
fi
echo "load average: $LOAD_BEFORE at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end; scheduling: $SCHED"
chrt -o -p 0 $$ >/dev/null 2>&1 || true
python3 "$MEASURE" analyze "$T/mic.raw" "$T/mic.stamps" "$T/phone.out" --late-report "$T/late.txt"
