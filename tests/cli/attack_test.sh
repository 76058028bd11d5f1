#!/usr/bin/env bash
# sonvex-cli serve under attack from its own network: 2,000 idle, trickling, half-open
# and (in web mode) TLS-idle connections held open by tests/tools/attacker.py from a
# few loopback addresses, and a crowd of idle ones from eight more (enough to fill every
# place 8 or 16 at a time), while a simulated phone (TCP, then UDP audio) and a
# WebSocket client still connect and stream. The serve runs with 1,024 descriptors,
# never holds more than its limits' worth and logs its refusals at most once a second.
# Prints the figures it measured. Runs in a network namespace of its own, so nothing
# leaves its loopback.
# Usage: attack_test.sh SONVEX_CLI PHONE_SIM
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
ATTACKER=$ROOT/tests/tools/attacker.py
WS_CLIENT=$ROOT/tests/tools/ws_client.py
PORT=18554
WEB_PORT=18443
# The serve's descriptors: the limits admit 64 phone connections, or 128 web ones,
# so it never needs more than this.
MAX_FDS=300
ATTACK_SECONDS=25
# Eight sources of 8 fill the 64 places of the phone port, and twice over the 32 TLS
# handshakes, whatever the timing.
CROWD=127.0.0.10,127.0.0.11,127.0.0.12,127.0.0.13,127.0.0.14,127.0.0.15,127.0.0.16,127.0.0.17

start_serve() {
  local name=$1
  shift
  (ulimit -n 1024 && exec env --default-signal=INT,TERM "$CLI" serve "$@") >"$T/$name.out" 2>"$T/$name.err" &
  SERVE=$!
  PIDS+=("$SERVE")
}
printed() { grep -qF -- "$2" "$T/$1.out"; }
ended() { ! kill -0 "$1" 2>/dev/null; }
fds() { ls "/proc/$SERVE/fd" 2>/dev/null | wc -l; }
stop_serve() {
  kill -INT "$SERVE"
  wait_for 15 ended "$SERVE" || fail "serve did not end after SIGINT"
  wait "$SERVE"
}
# attack NAME PORT COUNT KIND SOURCES: in the background, ends by itself.
attack() {
  python3 "$ATTACKER" 127.0.0.1 "$2" "$3" "$4" "$ATTACK_SECONDS" --from "$5" --rate 500 \
    --status "$T/attack-$1" >"$T/attack-$1.out" 2>&1 &
  PIDS+=("$!")
  ATTACK_PIDS+=("$!")
  ATTACKS+=("$1")
}
stop_attacks() {
  local p
  echo "attackers held at most $(peak_held) connections at once, having opened $(opened "${ATTACKS[@]}")"
  for p in "${ATTACK_PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  ATTACK_PIDS=()
  # The next part's attackers must not be judged by these figures.
  rm -f "$T"/attack-*
}
opened() { # opened NAME...: connections the attackers have opened so far, together
  local n=0 name got
  for name in "$@"; do
    got=$(awk '{print $6}' "$T/attack-$name" 2>/dev/null)
    n=$((n + ${got:-0}))
  done
  echo "$n"
}
all_opened() { (($(opened "${ATTACKS[@]}") >= 2000)); }
held_by_attackers() {
  local name
  for name in "${ATTACKS[@]}"; do printf '%s: %s; ' "$name" "$(cat "$T/attack-$name" 2>/dev/null)"; done
}
# The most connections the attackers held at once, together (each attacker's own peak,
# summed: an upper bound), as against the connections they opened.
peak_held() {
  local n=0 name got
  for name in "${ATTACKS[@]}"; do
    got=$(awk '{print $4}' "$T/attack-$name" 2>/dev/null)
    n=$((n + ${got:-0}))
  done
  echo "$n"
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
mic_lines() { grep -c '^\[mic\] connected' "$T/$1.out"; }
max_fds() { local n; n=$(fds); ((n > PEAK_FDS)) && PEAK_FDS=$n; }

# --- the phone port ----------------------------------------------------------------
PEAK_FDS=0
ATTACKS=()
ATTACK_PIDS=()
start_serve phone --port "$PORT" --bind 127.0.0.1
wait_for 30 printed phone "Press Ctrl+C to stop" || fail "serve did not start: $(cat "$T/phone.err")"
BASE_FDS=$(fds)
attack idle "$PORT" 1200 idle 127.0.0.2
attack trickle "$PORT" 500 trickle 127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7
attack half "$PORT" 300 half 127.0.0.8,127.0.0.9
attack crowd "$PORT" 400 idle "$CROWD"
wait_for 20 all_opened || fail "the attackers did not open their connections: $(held_by_attackers)"
max_fds
for transport in tcp udp; do
  before=$(mic_lines phone)
  started=$(date +%s%N)
  timeout 60 "$PHONE_SIM" --port "$PORT" --transport "$transport" --duration 3 >"$T/phone-$transport.out" 2>&1 &
  PHONE=$!
  PIDS+=("$PHONE")
  wait_for 20 eval '(($(mic_lines phone) > before))' || fail "the $transport phone did not connect"
  echo "phone ($transport) connected after $(ms_since "$started") ms"
  max_fds
  wait "$PHONE" || fail "the $transport phone did not stream to its end: $(tail -n 3 "$T/phone-$transport.out")"
  grep -q '^pc: stats' "$T/phone-$transport.out" || fail "the $transport phone got no statistics"
  max_fds
done
grep -q '^\[stats\] .* loss 0\.00%' "$T/phone.out" || fail "no loss-free statistics line"
echo "attackers: $(held_by_attackers)"
stop_attacks
REFUSALS=$(grep -c 'limit.*reached; rejecting' "$T/phone.err")
LINES=$(wc -l <"$T/phone.err")
echo "phone port: descriptors $BASE_FDS at rest, at most $PEAK_FDS under attack; $REFUSALS refusal lines, $LINES log lines"
((PEAK_FDS <= MAX_FDS)) || fail "serve held $PEAK_FDS descriptors"
grep -q 'limit.* reached; rejecting 127\.0\.0\.[0-9]*:.*more not logged' "$T/phone.err" ||
  fail "no counted refusal line: $(grep -m 3 rejecting "$T/phone.err")"
# At most one refusal line a second, and few other lines, over the whole attack.
((REFUSALS <= ATTACK_SECONDS + 10)) || fail "$REFUSALS refusal lines"
((LINES <= 2000)) || fail "$LINES log lines"
stop_serve

# --- web mode ------------------------------------------------------------------------
PEAK_FDS=0
ATTACKS=()
start_serve web --mode web --port "$WEB_PORT" --bind 127.0.0.1
wait_for 30 printed web "Press Ctrl+C to stop" || fail "web serve did not start: $(cat "$T/web.err")"
BASE_FDS=$(fds)
attack idle "$WEB_PORT" 700 idle 127.0.0.2
attack tls "$WEB_PORT" 600 tls 127.0.0.3,127.0.0.4
attack trickle "$WEB_PORT" 400 trickle 127.0.0.6
attack half "$WEB_PORT" 300 half 127.0.0.8
attack crowd "$WEB_PORT" 400 idle "$CROWD"
wait_for 20 all_opened || fail "the attackers did not open their connections: $(held_by_attackers)"
max_fds
started=$(date +%s%N)
code=$(curl -k -s --max-time 20 -o /dev/null -w '%{http_code}' "https://127.0.0.1:$WEB_PORT/")
expect "page under attack" 200 "$code"
echo "web page loaded after $(ms_since "$started") ms"
max_fds
started=$(date +%s%N)
python3 "$WS_CLIENT" stream "$WEB_PORT" 3 >"$T/ws.out" 2>&1 || fail "the browser client did not stream: $(cat "$T/ws.out")"
echo "web client streamed 3 s, done after $(ms_since "$started") ms"
printed web "[mic] connected: Web Browser" || fail "no web client connected line"
max_fds
echo "attackers: $(held_by_attackers)"
stop_attacks
REFUSALS=$(grep -c 'limit.*reached; rejecting' "$T/web.err")
LINES=$(wc -l <"$T/web.err")
echo "web: descriptors $BASE_FDS at rest, at most $PEAK_FDS under attack; $REFUSALS refusal lines, $LINES log lines"
((PEAK_FDS <= MAX_FDS)) || fail "web serve held $PEAK_FDS descriptors"
((REFUSALS <= ATTACK_SECONDS + 10)) || fail "$REFUSALS refusal lines"
((LINES <= 2000)) || fail "$LINES log lines"
stop_serve

finish
