#!/usr/bin/env bash
# The delay the program adds between the phone and the virtual microphone. A click
# train (a 10 ms burst of 1 kHz every 500 ms, at speech-like levels 18 dB apart) goes
# three ways into the same sink, each recorded from its monitor with arrival times:
#   direct  a plain client (pacat at LATENCY_MS, the output stream's own target, its
#           buffer filled as the output keeps its own) fed in real time: what the
#           sound server, the sink and the recording add;
#   tcp     phone-sim through the real sonvex-cli serve over TCP;
#   udp     the same over UDP.
# Each burst's delay is when it played less when it left; the program's share is a
# path's delay less the direct path's median. Prints median and 95th percentile per
# path, bursts lost, and serve's underruns and latency changes. A benchmark, not a
# test: it passes no judgement. Each stream is a call of its own (a new connection):
# the TCP call comes after the plain client's stream, so after the output's idle rest,
# the UDP call right after the TCP one, so the start of both kinds is in the figures.
#
# Reading the share: with 20 ms packets the jitter buffer's start-up hold (100 ms of
# audio) lets the first packet go when the fifth arrives, 80 ms after it; the output
# queue then holds what the hold gathered, so that much stays for the call. Opus adds
# its own few ms (CODEC=pcm16 shows the rest). A call that starts late or has an
# underrun sits higher; the lines of serve and what the server buffers for each client
# tell which.
#
#   tests/bench/latency_run.sh [STREAMS] [SECONDS]   # 3 streams per path of 12 s
#
# Environment: SOUND_SERVER (pulseaudio or pipewire), LATENCY_MS (30), CODEC (opus, as
# a phone sends; or pcm16), FRAME_MS (20), SONVEX_CLI, PHONE_SIM (default build/bin/...),
# KEEP (a folder that receives the recordings and the programs' output). Needs the
# sound server, pacat, parecord, python3 and unshare (run as root); runs in a network
# namespace of its own.
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
STREAMS=${1:-3}
SECONDS_LONG=${2:-12}
LATENCY_MS=${LATENCY_MS:-30}
CODEC=${CODEC:-opus}
FRAME_MS=${FRAME_MS:-20}
SONVEX_CLI=${SONVEX_CLI:-$ROOT/build/bin/sonvex-cli}
PHONE_SIM=${PHONE_SIM:-$ROOT/build/bin/phone-sim}
MEASURE=$ROOT/tests/bench/latency_measure.py
RECORD=$ROOT/tests/bench/drift_measure.py

if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
. "$ROOT/tests/cli/lib.sh" "$SONVEX_CLI"
PORT=18554
KIND=${SOUND_SERVER:-pulseaudio}
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
sound_server_start_test "$KIND" "$T/sound" || exit 1
trap cleanup EXIT
/usr/bin/python3 "$MEASURE" train "$T/train.wav" "$SECONDS_LONG" || exit 1

bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > 0)); }

# record NAME / unrecord: the monitor into NAME.raw with its stamps, as drift_run.sh.
record() {
  rm -f "$T/mic.fifo" && mkfifo "$T/mic.fifo"
  /usr/bin/python3 "$RECORD" record "$T/$1.raw" "$T/$1.stamps" <"$T/mic.fifo" &
  STAMPER=$!
  parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left \
    --format=s16le --latency-msec=20 >"$T/mic.fifo" 2>"$T/parecord.err" &
  REC=$!
  PIDS+=("$STAMPER" "$REC")
  wait_for 10 grown_past "$T/$1.raw" || { cat "$T/parecord.err" >&2; exit 1; }
}
unrecord() {
  # What is still on its way through the sink: no path's delay comes near a second.
  sleep 1
  kill -TERM "$REC"
  wait "$REC" 2>/dev/null
  wait "$STAMPER"
}
# snapshot NAME: after 6 s of a stream, what the server buffers for each client that
# plays into the sink, into NAME.server (a null sink's own latency is no figure: it
# plays at once into its monitor).
snapshot() {
  (sleep 6 && pactl list sink-inputs | grep -E "application.name|Buffer Latency" >"$T/$1.server") &
  PIDS+=($!)
}
server_says() {
  awk '/Buffer Latency:/ {b = $3} /application.name/ {
    n = $0; sub(/.*= /, "", n); gsub(/"/, "", n); if (b != "") printf "%s %.1f ms; ", n, b / 1000; b = "" }' \
    "$T/$1.server"
}
measure() {
  /usr/bin/python3 "$MEASURE" delays "$T/$1.raw" "$T/$1.stamps" "$2" "$SECONDS_LONG" >>"$T/$3.delays"
}

# Its info lines carry the underruns and the latency changes.
SONVEX_LOG=info start_serve "$PORT" || exit 1
for ((s = 1; s <= STREAMS; s++)); do
  record "direct$s"
  snapshot "direct$s"
  /usr/bin/python3 "$MEASURE" pace "$T/train.wav" "$T/direct$s.schedule" "$LATENCY_MS" |
    pacat --playback --device=sonvex_mic --latency-msec="$LATENCY_MS" --raw --rate=48000 \
      --channels=1 --format=s16le --client-name=bench-direct
  unrecord
  measure "direct$s" "$T/direct$s.schedule" direct
  for transport in tcp udp; do
    record "$transport$s"
    snapshot "$transport$s"
    "$PHONE_SIM" --port "$PORT" --transport "$transport" --codec "$CODEC" --frame-ms "$FRAME_MS" \
      --wav "$T/train.wav" >"$T/$transport$s.phone" 2>&1 ||
      { echo "phone-sim failed:" >&2; cat "$T/$transport$s.phone" >&2; exit 1; }
    unrecord
    measure "$transport$s" "$T/$transport$s.phone" "$transport"
  done
done
kill -INT "$SERVE"
wait "$SERVE" 2>/dev/null

echo "== $KIND ($(pactl info 2>/dev/null | sed -n 's/^Server Name: //p')), $STREAMS streams of ${SECONDS_LONG} s per path, $CODEC ${FRAME_MS} ms packets, direct path at ${LATENCY_MS} ms"
echo "load average: $LOAD_BEFORE at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
grep -h "^late:" "$T"/*.phone | sort | uniq -c | sed 's/^/phone-sim /'
/usr/bin/python3 "$MEASURE" summary direct="$T/direct.delays" tcp="$T/tcp.delays" udp="$T/udp.delays"
LOG=$(cat "$T/serve.out" "$T/serve.err")
echo "serve's underruns: $(grep -c "Output underrun" <<<"$LOG"), latency changes: $(grep -c "Output stream latency" <<<"$LOG")"
grep "Output stream latency" <<<"$LOG" | sed 's/^/  /' | head -20
echo "what the server buffered for each client, 6 s into each stream:"
for name in "$T"/*.server; do
  name=$(basename "$name" .server)
  echo "  $name: $(server_says "$name")"
done
if [[ -n "${KEEP:-}" ]]; then
  mkdir -p "$KEEP" && cp "$T"/*.{raw,stamps,delays,phone,schedule,server} "$T"/serve.{out,err} "$KEEP"/ 2>/dev/null
fi
