#!/usr/bin/env bash
# A busy PC must not make the virtual microphone stutter: one measured run.
#
# While 2 x nproc busy loops run at normal priority, phone-sim streams a 440 Hz tone
# over TCP for 15 s into `sonvex-cli serve`, which plays it into a private null sink;
# the sink's monitor is recorded and its longest gap measured. Then the same tone is
# played straight into the sink with pacat (30 ms latency) under the same load, so the
# sound server's own glitches stand beside ours. Underrun episodes are counted in the
# sound server's debug log, where it reports each one per stream.
#
# Not a test: it prints figures and exits 0 unless the set-up failed. Each loaded
# phase is bounded (the loops end by themselves after 25 s at most and are killed
# on exit). Runs in a network namespace of its own, so nothing leaves loopback.
#
# Usage: busy_pc_run.sh SONVEX_CLI PHONE_SIM TONE_CHECK [SECONDS]
# With BENCH_KEEP=DIR the run's recordings and logs are copied there.
set -u
if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  unshare -n true 2>/dev/null || { echo "error: cannot create a network namespace" >&2; exit 2; }
  exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
[[ $# -ge 3 ]] || { echo "usage: $0 SONVEX_CLI PHONE_SIM TONE_CHECK [SECONDS]" >&2; exit 2; }
CLI=$1 PHONE_SIM=$2 TONE_CHECK=$3 SECONDS_STREAMED=${4:-15}
PORT=18564
LOOPS=$((2 * $(nproc)))

T=$(mktemp -d)
PIDS=()
LOAD=()
cleanup() {
  local p
  for p in "${LOAD[@]}" "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [[ -n "${XDG_RUNTIME_DIR:-}" ]] && pulseaudio -k >/dev/null 2>&1
  [[ -n "${BENCH_KEEP:-}" ]] && mkdir -p "$BENCH_KEEP" && cp -r "$T"/. "$BENCH_KEEP"/
  rm -rf "$T"
}
trap cleanup EXIT
die() {
  echo "error: $*" >&2
  exit 2
}
wait_for() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > $2)); }
printed() { grep -qF -- "$2" "$1"; }

start_load() {
  local i
  for ((i = 0; i < LOOPS; i++)); do
    # The loop is the process itself, so killing its PID ends it.
    bash -c 'while ((SECONDS < 25)); do :; done' &
    LOAD+=($!)
  done
}
stop_load() {
  local p
  for p in "${LOAD[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  LOAD=()
}

# record FILE: the monitor of the virtual microphone, raw s16le mono 48 kHz; PID in REC.
record() {
  parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left --format=s16le \
    --latency-msec=20 >"$1" 2>"$T/parecord.err" &
  REC=$!
  PIDS+=("$REC")
  wait_for 10 grown_past "$1" 0 || die "the monitor records nothing: $(cat "$T/parecord.err")"
}
stop_recording() {
  # Another half second holds the tail.
  wait_for 10 grown_past "$1" $(($(bytes_of "$1") + 48000)) || die "the recording stalled"
  kill -TERM "$REC"
  wait "$REC" 2>/dev/null
}

# longest FILE [LATE_REPORT]: "ALL UNEXPLAINED" longest gaps in ms, from tone-check's line.
longest() {
  local line
  line=$("$TONE_CHECK" "$1" --tone 440 --absent 1000 --rms 0.354 --min-ms 0 --max-gap-ms 1 \
    ${2:+--late-report "$2"} | head -n 1)
  echo "$line" >>"$T/tone-lines"
  echo "$line" | sed 's/.*gaps://' | awk '
    { all = 0; own = 0
      for (i = 1; i <= NF; i++) if ($(i + 1) == "ms" && $i ~ /^[0-9]+$/ && $(i + 2) == "at") {
        if ($i > all) all = $i
        if ($(i + 5) != "(the" && $i > own) own = $i
      }
      print all, own }'
}

# --- a private sound server with the virtual microphone ----------------------------
export XDG_RUNTIME_DIR=$T/run APPDATA=$T/appdata XDG_CONFIG_HOME=$T/cfg XDG_DATA_HOME=$T/data
export HOME=$T/home LANG=C.UTF-8
unset PULSE_SERVER SONVEX_LOG DISPLAY
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$APPDATA/sonvex"
chmod 700 "$XDG_RUNTIME_DIR"
pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --log-level=debug \
  --log-target=file:"$T/pa.log" -L module-native-protocol-unix \
  -L "module-null-sink sink_name=sonvex_mic rate=48000 channels=2 sink_properties='device.description=\"Sonvex Virtual Microphone\"'" \
  -L "module-null-sink sink_name=speakers sink_properties=device.description=Speakers" \
  >/dev/null 2>&1 || die "pulseaudio did not start"
wait_for 5 pactl info >/dev/null 2>&1 || die "pulseaudio does not answer"
pactl set-default-sink speakers >/dev/null 2>&1

# --- Sonvex under load ---------------------------------------------------------------
env --default-signal=INT,TERM "$CLI" serve --port "$PORT" --bind 127.0.0.1 >"$T/serve.out" \
  2>"$T/serve.err" &
SERVE=$!
PIDS+=("$SERVE")
wait_for 20 printed "$T/serve.out" "Press Ctrl+C to stop" || die "serve did not start: $(cat "$T/serve.err")"
record "$T/sonvex.raw"
start_load
# A real phone is not slowed by the PC's load, so the simulated one runs above it where
# the process may (BENCH_SENDER_NORMAL=1 keeps it at normal priority).
SENDER=("$PHONE_SIM")
[[ -z "${BENCH_SENDER_NORMAL:-}" ]] && chrt -r 10 true 2>/dev/null && SENDER=(chrt -r 10 "$PHONE_SIM")
"${SENDER[@]}" --port "$PORT" --tone 440 --amplitude 0.5 --duration "$SECONDS_STREAMED" \
  --late-report "$T/late.txt" >"$T/phone.out" 2>&1 || die "phone-sim failed: $(cat "$T/phone.out")"
stop_recording "$T/sonvex.raw"
stop_load
kill -TERM "$SERVE"
wait_for 15 bash -c "! kill -0 $SERVE 2>/dev/null"
read -r SONVEX_ALL SONVEX_OWN < <(longest "$T/sonvex.raw" "$T/late.txt")
SONVEX_UNDERRUNS=$(grep -c "underrun of 'Sonvex playback'" "$T/pa.log")
SENDER_LATE=$(sed -n 's/^late: max \([0-9.]*\) ms.*/\1/p' "$T/phone.out" | tail -n 1)

# --- the sound server alone, same tone, same load -------------------------------------
python3 - "$T/tone.raw" "$SECONDS_STREAMED" <<'EOF'
import math, struct, sys
n = int(48000 * float(sys.argv[2]))
with open(sys.argv[1], "wb") as f:
    f.write(b"".join(struct.pack("<h", int(16384 * math.sin(2 * math.pi * 440 * i / 48000)))
                     for i in range(n)))
EOF
# Zeros first, so the monitor runs before the tone starts.
record "$T/pacat.raw"
start_load
pacat --playback --device=sonvex_mic --latency-msec=30 --raw --rate=48000 --channels=1 \
  --format=s16le --client-name=bench --stream-name=bench-tone "$T/tone.raw" 2>"$T/pacat.err" ||
  die "pacat failed: $(cat "$T/pacat.err")"
stop_recording "$T/pacat.raw"
stop_load
read -r SERVER_ALL _ < <(longest "$T/pacat.raw")
SERVER_UNDERRUNS=$(grep -c "underrun of 'bench-tone'" "$T/pa.log")

GRANTED=$(grep -E "priority|SCHED_|rtkit" "$T/serve.err" | sed 's/^.*\] //' | sort | uniq -c |
  sed 's/^ */  /')
echo "sonvex: longest gap ${SONVEX_ALL} ms (not the sender's: ${SONVEX_OWN} ms), underrun episodes ${SONVEX_UNDERRUNS}, sender up to ${SENDER_LATE:-?} ms late"
echo "sound server alone (pacat 30 ms): longest gap ${SERVER_ALL} ms, underrun episodes ${SERVER_UNDERRUNS}"
echo "load: ${LOOPS} busy loops; tone-check:"
sed 's/^/  /' "$T/tone-lines"
grep -F "stream latency" "$T/serve.err" | sed 's/^/  /' | tail -n 5
[[ -n "$GRANTED" ]] && echo "scheduling:" && echo "$GRANTED"
exit 0
