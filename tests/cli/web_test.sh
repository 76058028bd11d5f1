#!/usr/bin/env bash
# sonvex-cli serve --mode web end to end, without a browser: the routes with curl,
# the certificate with openssl, the WebSocket rules with a small client of our own,
# the event lines, a second start with the cached certificate, a changed address
# list, and a start refused over an invalid webAllowedOrigins entry. The handshake
# limit waits out the 5 s handshake time-out once, the requests the 10 s request
# deadline.
# Runs in a network namespace of its own (one extra address on its loopback), so
# nothing leaves it.
# Usage: web_test.sh SONVEX_CLI
if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n env SONVEX_IN_NETNS=1 bash -c \
      'ip link set lo up && ip addr add 192.168.77.5/32 dev lo && exec bash "$0" "$@"' "$0" "$@"
  fi
  echo "SKIP: cannot create a network namespace"
  exit 77
fi
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
. "$HERE/lib.sh" "$1"
WS_CLIENT=$ROOT/tests/tools/ws_client.py
ALPINE=$ROOT/resources/web/node_modules/alpinejs/dist/cdn.min.js
PORT=18443
URL=https://127.0.0.1:$PORT

start_serve() {
  local name=$1
  shift
  env --default-signal=INT,TERM "$CLI" serve "$@" >"$T/$name.out" 2>"$T/$name.err" &
  SERVE=$!
  PIDS+=("$SERVE")
}
printed() { grep -qF -- "$2" "$T/$1.out"; }
logged() { grep -qF -- "$2" "$T/$1.err"; }
ended() { ! kill -0 "$1" 2>/dev/null; }
stop_serve() {
  kill -INT "$SERVE"
  wait_for 15 ended "$SERVE" || fail "serve did not end after SIGINT"
  wait "$SERVE"
  RC=$?
}
# fetch ARGS...: status and content type in GOT, body in $T/body.
fetch() { GOT=$(curl -k -s --max-time 20 -o "$T/body" -w '%{http_code} %{content_type}' "$@"); }
body() { cat "$T/body"; }
san_of_running_server() {
  openssl s_client -connect "127.0.0.1:$PORT" -alpn http/1.1 </dev/null 2>/dev/null >"$T/s_client.txt"
  openssl x509 -noout -ext subjectAltName <"$T/s_client.txt" | tail -n 1 | sed 's/^ *//'
}

start_serve web --mode web --bind 127.0.0.1 --port "$PORT"
wait_for 30 printed web "Press Ctrl+C to stop" || fail "serve did not start: $(cat "$T/web.err")"
expect "start line" "Web server started on port $PORT" "$(head -n 1 "$T/web.out")"
printed web "Open on the phone: https://127.0.0.1:$PORT" || fail "no page to open: $(cat "$T/web.out")"

# --- routes -----------------------------------------------------------------------
fetch "$URL/"
expect "page" "200 text/html; charset=utf-8" "$GOT"
expect_has "page title" "<title>Sonvex Web Audio</title>" "$(body)"
fetch "$URL/alpine.min.js"
expect "script" "200 application/javascript" "$GOT"
cmp -s "$T/body" "$ALPINE" || fail "the script is not the npm package's file"
HEAD=$(curl -k -s --max-time 20 -I -o "$T/head" -w '%{http_code} %{size_download}' "$URL/alpine.min.js")
expect "HEAD" "200 0" "$HEAD"
expect_has "HEAD length" "content-length: $(stat -c %s "$ALPINE")" "$(tr -d '\r' <"$T/head" | tr 'A-Z' 'a-z')"
fetch "$URL/nothing-here"
expect "unknown path" "404" "${GOT%% *}"
fetch -X POST "$URL/"
expect "other method" "405" "${GOT%% *}"

check_origin() {  # check_origin WHAT "STATUS BODY" [CURL ARGS...]
  local what=$1 want=$2
  shift 2
  fetch "$@" "$URL/connection-check"
  expect "$what" "$want" "${GOT%% *} $(body)"
}
check_origin "no header" "403 Invalid origin"
check_origin "own address" "200 Ready" -H "X-Sonvex-Origin: https://127.0.0.1:$PORT"
check_origin "localhost" "200 Ready" -H "X-Sonvex-Origin: https://localhost:$PORT"
check_origin "adapter address" "200 Ready" -H "X-Sonvex-Origin: https://192.168.77.5:$PORT"
check_origin "foreign host" "403 Invalid origin" -H "X-Sonvex-Origin: https://sonvex.test:$PORT"
check_origin "non-ASCII byte" "403 Invalid origin" -H $'X-Sonvex-Origin: https://127.0.0.1:\xe9'
# Control bytes never reach a handler: the request itself is refused.
fetch -H $'X-Sonvex-Origin: https://127.0.0.1\x01' "$URL/connection-check"
expect "control byte" "400" "${GOT%% *}"

# --- certificate ----------------------------------------------------------------------
SANS=$(san_of_running_server)
expect "subject alternative names" \
  "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, IP Address:192.168.77.5" "$SANS"
expect_has "ALPN" "ALPN protocol: http/1.1" "$(cat "$T/s_client.txt")"
expect "key mode" "600" "$(stat -c %a "$CFG/web_cert/key.pem")"
expect "sans.txt" $'127.0.0.1\n192.168.77.5\n::1' "$(cat "$CFG/web_cert/sans.txt")"
cp "$CFG/web_cert/cert.pem" "$T/first-cert.pem"

# --- WebSocket rules ------------------------------------------------------------------
for scenario in limits frames replace handshakes requests; do
  python3 "$WS_CLIENT" "$scenario" "$PORT" >"$T/ws-$scenario.out" 2>&1 ||
    fail "WebSocket $scenario: $(cat "$T/ws-$scenario.out")"
done
wait_for 10 logged web "Web audio frame of 6 bytes is malformed, closing" || fail "no 6-byte log line"
logged web "Web audio frame of more than 65536 bytes is malformed, closing" || fail "no 65537-byte log line"
logged web "Web audio frame of 65536 bytes" && fail "65536 bytes were refused"
logged web "Replaced Web client closed" || fail "no replaced line"
wait_for 10 printed web "[mic] disconnected" || fail "no disconnected line"
printed web "[web] clients: 1" || fail "no client count line"
printed web "[mic] connected: Web Browser (browser)" || fail "no connected line"
printed web "[web] clients: 2" && fail "a replacement counted a second client"
expect "one connected per disconnected" "$(grep -c '^\[mic\] connected' "$T/web.out")" \
  "$(grep -c '^\[mic\] disconnected' "$T/web.out")"

# --- a client that replaces itself at will is logged at a bounded rate ------------------
session_lines() { grep -cE 'Web client (connected|disconnected)|Replaced Web client closed' "$T/web.err"; }
# Both kinds of line have gone past their burst once each has told what it held back.
counted() {
  logged web "Web client connected (total: 1) (" && grep -qE 'Replaced Web client closed \([0-9]+ more not logged\)' "$T/web.err"
}
before=$(session_lines)
started=$(date +%s%N)
churned=0
for ((batch = 0; batch < 40; batch++)); do
  python3 "$WS_CLIENT" churn "$PORT" 50 >"$T/ws-churn.out" 2>&1 || fail "WebSocket churn: $(cat "$T/ws-churn.out")"
  churned=$((churned + 50))
  counted && break
done
seconds=$((($(date +%s%N) - started) / 1000000000 + 1))
counted || fail "no counted session line after $churned reconnects"
lines=$(($(session_lines) - before))
echo "$churned reconnects in about $seconds s: $lines session lines"
# Each kind: its burst of 16, then one a second.
((lines <= 2 * (16 + seconds))) || fail "$lines session lines for $churned reconnects"

stop_serve
expect "stop rc" 0 "$RC"
expect "stop lines" "Stopping server...
[server] stopped" "$(tail -n 2 "$T/web.out")"

# --- a second start keeps the certificate; a changed address list replaces it ----------
start_serve again --mode web --bind 127.0.0.1 --port "$PORT"
wait_for 30 printed again "Press Ctrl+C to stop" || fail "second start failed: $(cat "$T/again.err")"
cmp -s "$CFG/web_cert/cert.pem" "$T/first-cert.pem" || fail "the second start made a new certificate"
stop_serve
ip addr add 192.168.77.6/32 dev lo
start_serve moved --mode web --bind 127.0.0.1 --port "$PORT"
wait_for 30 printed moved "Press Ctrl+C to stop" || fail "third start failed: $(cat "$T/moved.err")"
cmp -s "$CFG/web_cert/cert.pem" "$T/first-cert.pem" && fail "a new address kept the old certificate"
expect_has "new address named" "IP Address:192.168.77.6" "$(san_of_running_server)"
stop_serve

# --- an invalid allowed origin refuses the start -----------------------------------------
printf '{"webAllowedOrigins": ["https://pc.lan/"]}' >"$CFG/server.json"
run serve --mode web --bind 127.0.0.1 --port "$PORT"
expect "invalid origin rc" 1 "$RC"
expect_has "invalid origin" "Failed to start web server: invalid webAllowedOrigins entry 'https://pc.lan/'" "$ERR"
curl -k -s --max-time 5 -o /dev/null "$URL/" && fail "something listens after the refused start"

finish
