#!/usr/bin/env bash
# sonvex-cli serve while idle peers from 64, then 100 addresses each hold one
# connection and reopen it at once when it is closed, and the clients that matter sit
# behind tests/tools/delay_relay.py, 25 ms each way (a 50 ms Wi-Fi round trip): a
# simulated phone streaming over TCP, then over UDP, and in web mode a page load and a
# WebSocket client. Each must get in on its first try and its tone must reach the
# virtual microphone. Then a streaming phone keeps its place while newcomers take those
# of idle peers. The attackers of a case, and
# its relay, have addresses of their own, so that no case is helped or hurt by the bars
# of the one before.
# Runs in a network namespace of its own, so nothing leaves its loopback.
# Usage: attack_slow_link_test.sh SONVEX_CLI PHONE_SIM TONE_CHECK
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
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
. "$HERE/lib.sh" "$1"
PHONE_SIM=$2
TONE_CHECK=$3
ATTACKER=$ROOT/tests/tools/attacker.py
RELAY=$ROOT/tests/tools/delay_relay.py
WS_CLIENT=$ROOT/tests/tools/ws_client.py
PORT=19100
WEB_PORT=19120
RELAY_PORT=19140
# The places the attackers fill: every phone connection, or every TLS handshake.
PHONE_PLACES=64
WEB_PLACES=32
SECONDS_OF_TONE=3

start_serve() {
  local name=$1
  shift
  (ulimit -n 1024 && exec env --default-signal=INT,TERM "$CLI" serve "$@") >"$T/$name.out" 2>"$T/$name.err" &
  SERVE=$!
  PIDS+=("$SERVE")
}
printed() { grep -qF -- "$2" "$T/$1.out"; }
ended() { ! kill -0 "$1" 2>/dev/null; }
stop_serve() {
  kill -INT "$SERVE"
  wait_for 15 ended "$SERVE" || fail "serve did not end after SIGINT"
  wait "$SERVE"
}
bytes_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_past() { (($(bytes_of "$1") > $2)); }
mic_lines() { grep -c '^\[mic\] connected' "$T/$1.out"; }

# The attacker's status: "held H peak P opened O dropped D", rewritten each second.
status_field() { awk -v f="$2" '{for (i = 1; i < NF; i++) if ($i == f) print $(i + 1)}' "$T/attack-$1" 2>/dev/null; }
holding() { local h; h=$(status_field "$1" held); ((${h:-0} >= $2)); }
status_id() { stat -c %i "$T/attack-$1" 2>/dev/null; }
rewritten_holding() { [[ "$(status_id "$1")" != "$2" ]] && holding "$1" "$3"; }
# attack CASE PORT ADDRESSES PLACES: one idle connection from each of ADDRESSES addresses
# of the case's own, reopened at once; returns once they have held PLACES connections
# through two status lines, so that the places are old enough to be taken.
attack() {
  local sources i id
  sources=$(for ((i = 1; i <= $3; i++)); do printf '127.%d.0.%d,' $((10 + $1)) "$i"; done)
  python3 "$ATTACKER" 127.0.0.1 "$2" "$3" idle 120 --from "${sources%,}" --rate 3000 \
    --status "$T/attack-$1" >"$T/attack-$1.out" 2>&1 &
  ATTACK=$!
  PIDS+=("$ATTACK")
  wait_for 30 holding "$1" "$4" || { fail "case $1: the attackers did not hold $4 connections: $(cat "$T/attack-$1" 2>&1)"; return 1; }
  id=$(status_id "$1")
  wait_for 30 rewritten_holding "$1" "$id" "$4" || { fail "case $1: the attackers did not keep $4 connections: $(cat "$T/attack-$1")"; return 1; }
}
stop_attack() { kill "$ATTACK" 2>/dev/null; wait "$ATTACK" 2>/dev/null; }
# relay CASE TARGET_PORT: the case's slow link, on RELAY_PORT (TCP) and RELAY_PORT + 1 (UDP).
relay() {
  rm -f "$T/relay.ready"
  python3 "$RELAY" "$RELAY_PORT" "$2" --from "127.0.3.$1" --up 25 --down 25 --ready "$T/relay.ready" \
    >"$T/relay-$1.out" 2>&1 &
  RELAY_PID=$!
  PIDS+=("$RELAY_PID")
  wait_for 20 test -e "$T/relay.ready" || fail "case $1: the relay did not start: $(cat "$T/relay-$1.out")"
}
stop_relay() { kill "$RELAY_PID" 2>/dev/null; wait "$RELAY_PID" 2>/dev/null; }
# What serve plays into the virtual microphone, from its monitor (raw s16le mono 48 kHz).
record() {
  parecord --raw --device=sonvex_mic.monitor --rate=48000 --channels=1 --channel-map=front-left \
    --format=s16le --latency-msec=20 >"$T/mic-$1.raw" 2>"$T/parecord.err" &
  REC=$!
  PIDS+=("$REC")
  wait_for 10 grown_past "$T/mic-$1.raw" 0 || fail "case $1: the monitor records nothing: $(cat "$T/parecord.err")"
}
unrecord() { kill -TERM "$REC"; wait "$REC" 2>/dev/null; }
# heard CASE WHAT [TONE_CHECK_ARGS...]: half a second more of recording holds the tail.
heard() {
  local c=$1 what=$2
  shift 2
  wait_for 10 grown_past "$T/mic-$c.raw" $(($(bytes_of "$T/mic-$c.raw") + 48000)) || fail "case $c: the recording stalled"
  unrecord
  # The sound server itself glitches by up to about 50 ms on a loaded machine, and a
  # plain client playing into it gets the same holes: the purity is judged between them.
  "$TONE_CHECK" "$T/mic-$c.raw" --tone 440 --absent 1000 --min-ms $((SECONDS_OF_TONE * 1000 - 300)) \
    --max-gap-ms 100 --purity-window-ms 100 "$@" >"$T/tone-$c.out" 2>&1 ||
    fail "case $c: the virtual microphone did not carry the $what's tone: $(cat "$T/tone-$c.out")"
}
attack_figures() { echo "attackers held at most $(status_field "$1" peak) at once, opened $(status_field "$1" opened)"; }

# --- the phone port: TCP, then UDP audio -------------------------------------------
start_serve phone --port "$PORT" --bind 127.0.0.1
wait_for 30 printed phone "Press Ctrl+C to stop" || fail "serve did not start: $(cat "$T/phone.err")"
c=0
for addresses in 64 100; do
  for transport in tcp udp; do
    c=$((c + 1))
    attack "$c" "$PORT" "$addresses" "$PHONE_PLACES" || continue
    relay "$c" "$PORT"
    record "$c"
    before=$(mic_lines phone)
    facing=$(status_field "$c" held)
    if timeout 60 "$PHONE_SIM" --port "$RELAY_PORT" --transport "$transport" --tone 440 --amplitude 0.5 \
      --duration "$SECONDS_OF_TONE" --late-report "$T/late-$c.txt" >"$T/phone-$c.out" 2>&1; then
      (($(mic_lines phone) > before)) || fail "case $c: no connected line for the $transport phone"
      heard "$c" "$transport phone" --rms 0.354 --late-report "$T/late-$c.txt"
    else
      fail "case $c: the $transport phone behind the slow link, $addresses attacker addresses, did not stream: $(tail -n 1 "$T/phone-$c.out")"
      unrecord
    fi
    echo "case $c: $transport phone, $addresses attacker addresses holding $facing connections when it came; $(attack_figures "$c")"
    stop_relay
    stop_attack
  done
done
stop_serve

# --- web mode: a page load and a WebSocket client ---------------------------------------
start_serve web --mode web --port "$WEB_PORT" --bind 127.0.0.1
wait_for 30 printed web "Press Ctrl+C to stop" || fail "web serve did not start: $(cat "$T/web.err")"
for addresses in 64 100; do
  c=$((c + 1))
  attack "$c" "$WEB_PORT" "$addresses" "$WEB_PLACES" || continue
  relay "$c" "$WEB_PORT"
  facing=$(status_field "$c" held)
  code=$(curl -k -s --max-time 20 -o /dev/null -w '%{http_code}' "https://127.0.0.1:$RELAY_PORT/")
  expect "case $c: the page behind the slow link, $addresses attacker addresses" 200 "$code"
  record "$c"
  if timeout 60 python3 "$WS_CLIENT" stream "$RELAY_PORT" "$SECONDS_OF_TONE" >"$T/ws-$c.out" 2>&1; then
    heard "$c" "WebSocket client" --rms 0.354
  else
    fail "case $c: the WebSocket client behind the slow link, $addresses attacker addresses, did not stream: $(tail -n 1 "$T/ws-$c.out")"
    unrecord
  fi
  echo "case $c: page and WebSocket client, $addresses attacker addresses holding $facing connections when they came; $(attack_figures "$c")"
  stop_relay
  stop_attack
done

# --- a streaming phone keeps its place while newcomers take the others' ---------------
# A phone from 127.0.0.1, as every USB phone is, streams; idle peers from 63 addresses
# fill the other places, one each; then peers from 16 more addresses come, each taking
# the oldest place it may: the phone's is the oldest of all. A serve of its own, which
# no earlier attacker's connection still holds a place of.
stop_serve
start_serve keep --port "$PORT" --bind 127.0.0.1
wait_for 30 printed keep "Press Ctrl+C to stop" || fail "serve did not start again: $(cat "$T/keep.err")"
c=$((c + 1))
timeout 60 "$PHONE_SIM" --port "$PORT" --duration 10 >"$T/phone-$c.out" 2>&1 &
STREAM=$!
PIDS+=("$STREAM")
wait_for 20 printed keep "[mic] connected: " || fail "case $c: the phone did not connect: $(cat "$T/phone-$c.out")"
# wave NAME FIRST COUNT: COUNT addresses of the case from FIRST, one idle connection each.
wave() {
  local sources i
  sources=$(for ((i = $2; i < $2 + $3; i++)); do printf '127.%d.0.%d,' $((10 + c)) "$i"; done)
  python3 "$ATTACKER" 127.0.0.1 "$PORT" "$3" idle 120 --from "${sources%,}" --rate 3000 \
    --status "$T/attack-$1" >"$T/attack-$1.out" 2>&1 &
  PIDS+=("$!")
  WAVES+=("$!")
}
WAVES=()
wave full 1 63
wave_full() { holding full 63; }
wait_for 30 wave_full || fail "case $c: the attackers did not fill the places: $(cat "$T/attack-full" 2>&1)"
id=$(status_id full)
wait_for 30 rewritten_holding full "$id" 63 || fail "case $c: the attackers did not keep their places"
wave new 64 16
# Places of the first 63 taken: they are closed long before their greeting deadline.
taken() { local d; d=$(status_field full dropped); ((${d:-0} >= 8)); }
wait_for 30 taken || fail "case $c: the newcomers took no places: $(cat "$T/attack-full" "$T/attack-new" 2>&1)"
streaming=1
ended "$STREAM" && streaming=0
if ! wait "$STREAM"; then
  fail "case $c: the streaming phone lost its place: $(grep -m 1 -e error -e streamed "$T/phone-$c.out")"
elif ((!streaming)); then
  fail "case $c: the phone ended before the newcomers took places"
fi
echo "case $c: a streaming phone, while the server closed $(status_field full dropped) connections of the others"
for p in "${WAVES[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
stop_serve

finish
