#!/usr/bin/env bash
# The browser road with a real browser: Debian's Chromium, driven by playwright-core,
# opens the page of sonvex-cli serve --mode web with a fake microphone playing a tone;
# the virtual microphone must carry it without gaps. A page at a host name the PC does
# not know is refused before it asks for the microphone, and streams once that origin
# is allowed in server.json. Stopping the server shows the closed-connection text.
# Runs in a loopback-only network namespace with the private PulseAudio daemon.
# Usage: web_browser_test.sh SONVEX_CLI TONE_CHECK
if [[ -z "${SONVEX_TEST_PULSE:-}" ]]; then
  echo "SKIP: no private PulseAudio daemon (run through ./dev test)"
  exit 77
fi
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
if [[ ! -x /usr/bin/chromium || ! -d $ROOT/tests/tools/node_modules/playwright-core ]]; then
  echo "SKIP: no Chromium or playwright-core (run ./dev setup)"
  exit 77
fi
if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  fi
  echo "SKIP: cannot create a network namespace"
  exit 77
fi
. "$HERE/lib.sh" "$1"
TONE_CHECK=$2
DRIVER=$ROOT/tests/tools/browser_phone.cjs
PORT=18444
HOST_RULES="MAP sonvex.test 127.0.0.1"

start_serve() {
  local name=$1
  shift
  env --default-signal=INT,TERM SONVEX_LOG=info "$CLI" serve "$@" >"$T/$name.out" 2>"$T/$name.err" &
  SERVE=$!
  PIDS+=("$SERVE")
}
printed() { grep -qF -- "$2" "$T/$1.out"; }
ended() { ! kill -0 "$1" 2>/dev/null; }
bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > $2)); }
stop_serve() {
  kill -INT "$SERVE"
  wait_for 15 ended "$SERVE" || fail "serve did not end after SIGINT"
  wait "$SERVE"
}
# browse NAME URL MODE [HOST_RULES]: the browser in the background, PID in BROWSER.
browse() {
  (cd "$ROOT/tests/tools" && exec node "$DRIVER" "$2" "$T/tone.wav" "$3" "${4:-}") >"$T/$1.out" 2>&1 &
  BROWSER=$!
  PIDS+=("$BROWSER")
}

# Longer than the test streams, so the fake microphone never wraps around.
sox -n -r 48000 -c 1 -b 16 "$T/tone.wav" synth 30 sine 440 vol 0.5

# --- a browser streams its microphone into the virtual microphone ----------------------
start_serve web --mode web --bind 127.0.0.1 --port "$PORT"
wait_for 30 printed web "Press Ctrl+C to stop" || fail "serve did not start: $(cat "$T/web.err")"
browse page "https://127.0.0.1:$PORT/" stream
wait_for 60 printed page "streaming" || fail "the page did not stream: $(cat "$T/page.out")"
expect_has "first status" "status: 点击开始连接" "$(cat "$T/page.out")"
parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left --format=s16le \
  --latency-msec=20 >"$T/mic.raw" 2>"$T/parecord.err" &
REC=$!
PIDS+=("$REC")
wait_for 10 grown_past "$T/mic.raw" 0 || fail "the monitor records nothing: $(cat "$T/parecord.err")"
# 5 s for 2.5 s of tone: a loaded machine's browser can take a while to send its first samples.
wait_for 30 grown_past "$T/mic.raw" $((5 * 96000)) || fail "the recording stalled"
kill -TERM "$REC"
wait "$REC" 2>/dev/null
"$TONE_CHECK" "$T/mic.raw" --tone 440 --absent 1000 --rms 0.354 --min-ms 2500 --max-gap-ms 20 \
  --purity-window-ms 100 \
  >"$T/tone.out" 2>&1 ||
  fail "the virtual microphone did not carry the tone: $(cat "$T/tone.out"); the output said:
$(grep -iE 'underrun|latency|rest' "$T/web.err" | tail -n 8)"
echo "virtual microphone: $(head -n 1 "$T/tone.out")"
printed web "[web] clients: 1" || fail "no client count line"
printed web "[mic] connected: Web Browser (browser)" || fail "no connected line"
stop_serve
wait_for 30 printed page "closed" || fail "the page did not show the closed connection: $(cat "$T/page.out")"
# Its browser closes beside the next steps; its status is read at the end.
PAGE_BROWSER=$BROWSER

# --- a host name the PC does not know is refused, until it is allowed ------------------
start_serve refused --mode web --bind 127.0.0.1 --port "$PORT"
wait_for 30 printed refused "Press Ctrl+C to stop" || fail "serve did not start again"
browse foreign "https://sonvex.test:$PORT/" rejected "$HOST_RULES"
FOREIGN_BROWSER=$BROWSER
refused_or_ended() { printed foreign "rejected" || ended "$FOREIGN_BROWSER"; }
wait_for 60 refused_or_ended || fail "the foreign page was not refused: $(cat "$T/foreign.out")"
expect_has "refusal" "rejected (microphone requests: 0)" "$(cat "$T/foreign.out")"
stop_serve

printf '{"webAllowedOrigins": ["https://sonvex.test:%s"]}' "$PORT" >"$CFG/server.json"
start_serve allowed --mode web --bind 127.0.0.1 --port "$PORT"
wait_for 30 printed allowed "Press Ctrl+C to stop" || fail "serve did not start with the allowed origin"
browse named "https://sonvex.test:$PORT/" stream "$HOST_RULES"
wait_for 60 printed named "streaming" || fail "the allowed origin did not stream: $(cat "$T/named.out")"
stop_serve
wait "$BROWSER" || fail "the browser driver failed: $(cat "$T/named.out")"
wait "$PAGE_BROWSER" || fail "the browser driver failed: $(cat "$T/page.out")"
wait "$FOREIGN_BROWSER" || fail "the foreign page was not refused: $(cat "$T/foreign.out")"

finish
