#!/usr/bin/env bash
# sonvex-cli serve with its standard output in a 4 KiB pipe that nobody reads (a
# paused terminal, `serve | less` left on one screen): once serve's own lines
# have filled the pipe, a phone's tone must still reach the virtual microphone
# to the end, and Ctrl+C must still stop the server at once, with exit code 0
# and the lock given back.
# Usage: stalled_console_test.sh SONVEX_CLI PHONE_SIM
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
PORT=18654
TONE_S=20
# The tone must go on this long with the pipe full.
BLOCKED_S=15
ended() { ! kill -0 "$1" 2>/dev/null; }
in_log() { grep -qF -- "$1" "$T/serve.err"; }

# The pipe: held open for reading (so writes block instead of failing) but never
# read. Streaming, serve writes about 170 bytes a second (level and statistics
# lines), so 4 KiB would take some 24 s: the test fills all but the last 256
# bytes itself, and serve's own lines fill the rest in the tone's first seconds.
# The start lines that name the device and the address take their own room first.
START_EXTRA=$(printf 'Playing into: Sonvex Virtual Microphone\nPhones reach this PC at: 127.0.0.1 (port %s/tcp, %s/udp)\n' \
  "$PORT" $((PORT + 1)) | wc -c)
mkfifo "$T/stdout"
exec 3<>"$T/stdout"
PIPE_SIZE=$(python3 -c 'import fcntl, os, sys
size = fcntl.fcntl(3, 1031, 4096)  # F_SETPIPE_SZ
os.write(3, b"." * (size - 256 - int(sys.argv[1])))
print(size)' "$START_EXTRA") || fail "cannot shrink the pipe"
pipe_bytes() {
  python3 -c 'import array, fcntl, termios
n = array.array("i", [0])
fcntl.ioctl(3, termios.FIONREAD, n)
print(n[0])'
}
# Full: no room for even the shortest line serve writes ("[level] 0\n").
pipe_full() { (($(pipe_bytes) > PIPE_SIZE - 10)); }

env --default-signal=INT,TERM "$CLI" serve --port "$PORT" --bind 127.0.0.1 >"$T/stdout" 2>"$T/serve.err" &
SERVE=$!
PIDS+=("$SERVE")
wait_for 20 in_log "[Server] started on port $PORT" || fail "serve did not start: $(cat "$T/serve.err")"

parecord --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left --format=s16le \
  --file-format=wav "$T/rec.wav" &
REC=$!
PIDS+=("$REC")
size_of() { stat -c %s "$T/rec.wav" 2>/dev/null || echo 0; }
grown_past() { (($(size_of) > $1)); }
# The recorder runs before the tone starts (the WAV header alone is 44 bytes),
# and after the tone it takes half a second more, so a slow start or a late
# tail on a loaded machine is not read as lost tone.
wait_for 10 grown_past 4800 ||
  fail "the monitor records nothing"
"$PHONE_SIM" --port "$PORT" --tone 440 --duration "$TONE_S" >"$T/phone.out" 2>&1 &
PHONE=$!
PIDS+=("$PHONE")
began=$(date +%s%N)
wait_for 10 pipe_full || fail "serve's lines did not fill the pipe: $(pipe_bytes) of $PIPE_SIZE bytes"
full_at=$(date +%s%N)
wait "$PHONE" || fail "phone-sim failed: $(tail -n 5 "$T/phone.out")"
blocked_ms=$((($(date +%s%N) - full_at) / 1000000))
echo "the pipe was full $(((full_at - began) / 1000000)) ms after the phone started, then for $blocked_ms ms"
((blocked_ms >= BLOCKED_S * 1000)) || fail "the tone went on only $blocked_ms ms with the pipe full"
pipe_full || fail "the pipe did not stay full: $(pipe_bytes) of $PIPE_SIZE bytes"
wait_for 10 grown_past $(($(size_of) + 48000)) ||
  fail "the recording stalled"
kill -INT "$REC"
wait "$REC" 2>/dev/null

# The recording must hold the tone without a silent stretch from its first
# second to its last: a blocked audio thread would leave it silent after the
# first seconds.
python3 - "$T/rec.wav" "$TONE_S" <<'EOF' || fail "the tone did not last in the recording"
import array, math, sys, wave
with wave.open(sys.argv[1]) as w:
    samples = array.array("h", w.readframes(w.getnframes()))
window = 4800  # 100 ms
loud = [math.sqrt(sum(x * x for x in samples[i:i + window]) / window) / 32768 > 0.05
        for i in range(0, len(samples) - window, window)]
if True not in loud:
    sys.exit("no tone at all")
first, last = loud.index(True), len(loud) - 1 - loud[::-1].index(True)
voiced = (last - first + 1) / 10
quiet = loud[first:last + 1].count(False)
print(f"tone for {voiced:.1f} s, {quiet} silent 100 ms windows inside")
sys.exit(0 if voiced >= float(sys.argv[2]) - 3 and quiet <= 3 else 1)
EOF

SENT=$(date +%s%N)
kill -INT "$SERVE"
wait_for 3 ended "$SERVE" || fail "serve did not end within 3 s of Ctrl+C"
wait "$SERVE"
expect "ctrl-c rc" 0 "$?"
echo "stopped in $((($(date +%s%N) - SENT) / 1000000)) ms"
[[ -e $CFG/mode.lock ]] && fail "the lock stayed after Ctrl+C"
in_log "[Server] stopped" || fail "no stop record: $(tail -n 3 "$T/serve.err")"
exec 3<&-

finish
