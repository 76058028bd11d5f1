#!/usr/bin/env bash
# Holes the sound server makes by itself, beside the ones a call through the program has:
# a 440 Hz tone played by a plain client (pacat) into the virtual microphone's sink,
# then the same length of tone from phone-sim through the real sonvex-cli serve, each
# recorded from the sink's monitor and checked for gaps. When the plain client gets
# the same holes as the call, they are the server's (a loaded machine), not the
# program's. A benchmark, not a test: it passes no judgement.
#
#   tests/bench/server_gaps.sh [SECONDS] [LATENCY_MS]   # 40 s, the plain client at 30 ms
#
# Environment: SOUND_SERVER (pulseaudio or pipewire), TRANSPORT (tcp or udp),
# SONVEX_CLI, PHONE_SIM, TONE_CHECK (default build/bin/...). Needs the sound server,
# pacat, parecord, sox and unshare (run as root); runs in a network namespace of its own.
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SECONDS_LONG=${1:-40}
PLAIN_LATENCY=${2:-30}
SONVEX_CLI=${SONVEX_CLI:-$ROOT/build/bin/sonvex-cli}
PHONE_SIM=${PHONE_SIM:-$ROOT/build/bin/phone-sim}
TONE_CHECK=${TONE_CHECK:-$ROOT/build/bin/tone-check}

if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
. "$ROOT/tests/cli/lib.sh" "$SONVEX_CLI"
PORT=18554
KIND=${SOUND_SERVER:-pulseaudio}
SOUND_SERVER_HOME=$HOME SOUND_SERVER_CONFIG=$XDG_CONFIG_HOME sound_server_start "$KIND" "$T/server" || exit 1
sound_server_add_sink speakers Speakers
"$CLI" mics --install >"$T/mics.out" 2>&1 || { cat "$T/mics.out"; exit 1; }

record() {
  parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left \
    --format=s16le --latency-msec=20 >"$T/$1.raw" 2>"$T/$1.err" &
  REC=$!
  PIDS+=("$REC")
  sleep 0.5
}
unrecord() {
  sleep 0.5
  kill -TERM "$REC"
  wait "$REC" 2>/dev/null
}
gaps() { "$TONE_CHECK" "$T/$1.raw" --min-ms 1000 --max-gap-ms 0 "${@:2}" 2>&1 | sed -n 's/.*gaps: //p'; }
count() { grep -o ' ms at ' <<<"$1" | wc -l; }

sox -n -r 48000 -c 2 -b 16 -e signed "$T/tone.wav" synth "$SECONDS_LONG" sine 440 vol 0.5
record plain
pacat --playback --device=sonvex_mic --latency-msec="$PLAIN_LATENCY" --file-format=wav "$T/tone.wav"
unrecord
PLAIN=$(gaps plain)

"$CLI" serve --port "$PORT" --bind 127.0.0.1 >"$T/serve.out" 2>"$T/serve.err" &
PIDS+=($!)
wait_for 30 grep -qs "Press Ctrl+C" "$T/serve.out" || { cat "$T/serve.err"; exit 1; }
record call
"$PHONE_SIM" --port "$PORT" --transport "${TRANSPORT:-tcp}" --tone 440 --amplitude 0.5 \
  --duration "$SECONDS_LONG" --late-report "$T/late.txt" >"$T/phone.out" 2>&1
unrecord
CALL=$(gaps call --late-report "$T/late.txt")

echo "sound server: $KIND; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "plain client ($PLAIN_LATENCY ms): $(count "$PLAIN") gaps: $PLAIN"
echo "call through serve: $(count "$CALL") gaps: $CALL"
echo "serve's underruns: $(grep -c -i underrun "$T/serve.out" "$T/serve.err" | awk -F: '{s += $2} END {print s}')"
