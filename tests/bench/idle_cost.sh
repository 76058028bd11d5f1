#!/usr/bin/env bash
# What the server costs when little happens: the real sonvex-cli serve on a private
# PulseAudio daemon, measured over a window with no phone, with a phone connected that
# sends nothing, and with a phone streaming; beside it a bare playback stream (pacat of
# silence into the virtual microphone), the least a program that keeps a stream open
# can cost, and a bare receiver woken once per 20 ms packet (the least a server that
# hears a phone pays to wake for it, whatever it does with the packet). Reports the CPU time per second of each (from /proc/PID/task/*/schedstat)
# and the wake-ups per second of each thread name (voluntary context switches). A
# benchmark, not a test: it passes no judgement.
#
#   tests/bench/idle_cost.sh [WINDOW_SECONDS]      # 20 by default
#
# The streaming cases (every stage off as a fresh configuration has it, then with noise
# reduction on) end with their ratio to the stages' own time: what the audio thread's
# work on one packet costs in bench_core's BM_AudioThreadPerPacket and
# BM_AudioThreadPerPacketWithNoiseReduction (decoding, conversion to 48 kHz, the chain,
# the hand-off to the output, the level events; CPU time, run here right after the
# windows), times 50 packets a second; and, beside it, the ratio to the audio thread's
# own time in the window (which adds what its wake-ups cost) and the bare receiver's.
#
# Environment: SONVEX_CLI, PHONE_SIM, BENCH_CORE (default build/bin/...). Needs
# pulseaudio, pacat, python3 and unshare (run as root); runs in a network namespace of
# its own.
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WINDOW=${1:-20}
SONVEX_CLI=${SONVEX_CLI:-$ROOT/build/bin/sonvex-cli}
PHONE_SIM=${PHONE_SIM:-$ROOT/build/bin/phone-sim}
BENCH_CORE=${BENCH_CORE:-$ROOT/build/bin/bench_core}

if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
. "$ROOT/tests/cli/lib.sh" "$SONVEX_CLI"
PORT=18564

export XDG_RUNTIME_DIR=$T/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset PULSE_SERVER
pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --log-target=file:"$T/pa.log" \
  -L module-native-protocol-unix \
  -L "module-null-sink sink_name=sonvex_mic rate=48000 channels=2 sink_properties='device.description=\"Sonvex Virtual Microphone\"'" \
  -L "module-null-sink sink_name=speakers sink_properties=device.description=Speakers" \
  -L module-always-sink >/dev/null 2>&1
wait_for 10 pactl info >/dev/null 2>&1 || { echo "PulseAudio did not start" >&2; exit 1; }
pactl set-default-sink speakers
stop_all() {
  pulseaudio -k >/dev/null 2>&1
  cleanup
}
trap stop_all EXIT

# Per thread name: nanoseconds on a processor and voluntary switches, as "name ns vol".
sample() {
  local task
  for task in /proc/"$1"/task/*; do
    [[ -r $task/schedstat ]] || continue
    printf '%s %s %s\n' "$(tr ' ' '_' <"$task/comm")" "$(cut -d' ' -f1 "$task/schedstat")" \
      "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status")"
  done
}

# measure LABEL PID: the window's CPU share and each thread name's wake-ups per second.
measure() {
  local label=$1 pid=$2
  sample "$pid" >"$T/before"
  sleep "$WINDOW"
  sample "$pid" >"$T/after"
  python3 - "$label" "$WINDOW" "$T/before" "$T/after" "$T/totals" <<'EOF'
import collections, sys
label, window = sys.argv[1], float(sys.argv[2])
def read(path):
    rows = collections.defaultdict(lambda: [0, 0, 0])
    for line in open(path):
        name, ns, vol = line.split()
        rows[name][0] += int(ns); rows[name][1] += int(vol); rows[name][2] += 1
    return rows
a, b = read(sys.argv[3]), read(sys.argv[4])
cpu = sum(b[n][0] - a.get(n, [0, 0, 0])[0] for n in b) / 1e9 / window
print(f"{label}: {cpu * 100:.2f} % of a core")
audio = (b["sonvex-audio"][0] - a.get("sonvex-audio", [0, 0, 0])[0]) / 1e6 / window if "sonvex-audio" in b else 0.0
with open(sys.argv[5], "w") as out:
    out.write(f"{cpu * 1000:.3f} {audio:.3f}\n")
for n in sorted(b):
    ns = (b[n][0] - a.get(n, [0, 0, 0])[0]) / 1e6 / window
    wake = (b[n][1] - a.get(n, [0, 0, 0])[1]) / window
    if wake >= 0.05 or ns >= 0.05:
        print(f"  {n:<18} x{b[n][2]:<3} {wake:8.1f} wake-ups/s {ns:8.2f} ms/s")
EOF
}

pacat --raw --device=sonvex_mic --rate=48000 --channels=2 --format=float32le </dev/zero &
PACAT=$!
PIDS+=("$PACAT")
sleep 2
measure "bare stream (pacat of silence)" "$PACAT"
kill "$PACAT"

# 50 packets a second over loopback UDP to a receiver that does nothing with them.
python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 18565))
while True:
    s.recv(2048)' &
RECEIVER=$!
python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
t = time.monotonic()
while True:
    t += 0.02
    time.sleep(max(0.0, t - time.monotonic()))
    s.sendto(bytes(120), ("127.0.0.1", 18565))' &
SENDER=$!
PIDS+=("$RECEIVER" "$SENDER")
sleep 2
measure "bare receiver (woken by each of 50 packets a second)" "$RECEIVER"
cp "$T/totals" "$T/receiver"
kill "$RECEIVER" "$SENDER"

start_serve "$PORT" || exit 1
sleep 3
measure "serve, no phone" "$SERVE"

"$PHONE_SIM" --port "$PORT" --codec opus --duration 0.2 --amplitude 0 --linger $((WINDOW + 6)) \
  >"$T/quiet.out" 2>&1 &
QUIET=$!
PIDS+=("$QUIET")
sleep 3
measure "serve, a phone connected that sends nothing" "$SERVE"
wait "$QUIET" 2>/dev/null

# stream LABEL: a phone streaming a tone for the window, measured.
stream() {
  "$PHONE_SIM" --port "$PORT" --codec opus --tone 440 --amplitude 0.2 --duration $((WINDOW + 6)) \
    >"$T/phone.out" 2>&1 &
  local phone=$!
  PIDS+=("$phone")
  sleep 3
  measure "$1" "$SERVE"
  wait "$phone" 2>/dev/null || { echo "  the phone failed:" >&2; cat "$T/phone.out" >&2; }
}
stream "serve, a phone streaming 20 ms Opus packets"
cp "$T/totals" "$T/plain"

# The same with noise reduction on (its default engine and intensity), as most users
# run it: the settings are read at the start.
kill -INT "$SERVE"
wait "$SERVE" 2>/dev/null
"$SONVEX_CLI" settings set nsEnabled true >/dev/null
start_serve "$PORT" || exit 1
stream "serve, a phone streaming, noise reduction on"
cp "$T/totals" "$T/denoised"

# The stages' own time: the benchmark's CPU time per packet (microseconds) times 50.
per_packet() {
  "$BENCH_CORE" --benchmark_filter="^$1/" --benchmark_format=csv 2>/dev/null |
    awk -F, -v name="$1" 'index($1, name "/") {print $4}'
}
# ratio LABEL TOTALS_FILE PER_PACKET_US
ratio() {
  local total_ms audio_ms receiver_ms
  read -r total_ms audio_ms <"$2"
  read -r receiver_ms _ <"$T/receiver"
  awk -v label="$1" -v t="$total_ms" -v a="$audio_ms" -v p="$3" -v r="$receiver_ms" 'BEGIN {
    own = p * 50 / 1000
    printf "%s against the stages\x27 own time: %.2f ms/s (%.1f us a packet) -> %.1fx; against the audio thread (%.2f ms/s) -> %.1fx; the bare receiver alone -> %.1fx\n", label, own, p, t / own, a, (a > 0 ? t / a : 0), r / own
  }'
}
if [[ -x $BENCH_CORE ]]; then
  plain=$(per_packet BM_AudioThreadPerPacket)
  denoised=$(per_packet BM_AudioThreadPerPacketWithNoiseReduction)
  [[ -n $plain ]] && ratio "streaming" "$T/plain" "$plain"
  [[ -n $denoised ]] && ratio "streaming, noise reduction on," "$T/denoised" "$denoised"
else
  echo "no $BENCH_CORE: build bench_core for the ratio to the stages' own time"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
