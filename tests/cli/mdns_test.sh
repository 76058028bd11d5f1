#!/usr/bin/env bash
# The mDNS announcement between network namespaces of the test's own, joined by
# veth pairs: the announcing side (host name "Studio PC" in a UTS namespace of
# its own) and a browsing side running mdns-peer. sonvex-cli serve announces the
# audio service for each kind of bind address and withdraws it with a goodbye
# when stopped; mdns-announce covers the web service and the empty bind
# address; a second responder owning the host name keeps it; and the same
# announcement goes through a private avahi-daemon on a private system bus.
# Nothing reaches a real interface. Skips (77) without root or a tool.
# Usage: mdns_test.sh SONVEX_CLI MDNS_PEER MDNS_ANNOUNCE
[[ $(id -u) -eq 0 ]] || { echo "SKIP: network namespaces need root"; exit 77; }
for tool in ip unshare; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
. "$(dirname "$0")/lib.sh" "$1"
PEER=$2
ANNOUNCE=$3
PORT=18654
NAME="Sonvex (Studio PC)"
A=sva$$ B=svb$$ C=svc$$
DAEMON_PIDS=()
trap 'for p in "${DAEMON_PIDS[@]}"; do kill "$p" 2>/dev/null; done; cleanup
      ip netns del $A 2>/dev/null; ip netns del $B 2>/dev/null; ip netns del $C 2>/dev/null' EXIT

# A and B share a link; C's only link is named like a container bridge and
# carries C's default route, so only the routing table names its address.
ip netns add $A && ip netns add $B && ip netns add $C || { echo "SKIP: cannot add network namespaces"; exit 77; }
ip -n $A link add ${A}0 type veth peer name ${B}0 netns $B
ip -n $C link add docker0 type veth peer name ${B}1 netns $B
ip -n $A addr add 10.77.0.1/24 dev ${A}0
ip -n $A -6 addr add fd00:77::1/64 dev ${A}0 nodad
ip -n $B addr add 10.77.0.2/24 dev ${B}0
ip -n $B addr add 10.78.0.2/24 dev ${B}1
ip -n $C addr add 10.78.0.1/24 dev docker0
for link in "$A ${A}0" "$B ${B}0" "$B ${B}1" "$C docker0"; do
  set -- $link
  ip -n $1 link set lo up && ip -n $1 link set $2 up
done
ip -n $C route add default dev docker0

printed() { grep -qxF -- "$2" "$T/$1"; }
ended() { ! kill -0 "$1" 2>/dev/null; }
# last_addresses FILE: the newest address list the browser printed for the service.
last_addresses() { grep -F "addresses $NAME " "$T/$1" | tail -n 1 | sed "s/^addresses $NAME //"; }
has_addresses() { [[ "$(last_addresses "$1")" == "$2" ]]; }

# browse NAME TYPE: a browser in B; BROWSER holds its PID.
browse() {
  ip netns exec $B "$PEER" browse "$2" >"$T/$1" 2>"$T/$1.err" &
  BROWSER=$!
  PIDS+=("$BROWSER")
  wait_for 10 printed "$1" "browsing" || fail "$1: the browser did not start: $(<"$T/$1.err")"
}
stop_browser() {
  kill -TERM "$BROWSER"
  wait "$BROWSER" 2>/dev/null
}

# in_studio_pc NAMESPACE COMMAND...: runs the command in the namespace under the
# host name "Studio PC", in the background; RUNNING holds its PID.
in_studio_pc() {
  local ns=$1 out=$2
  shift 2
  env --default-signal=INT,TERM ip netns exec "$ns" unshare -u \
    sh -c 'echo "Studio PC" >/proc/sys/kernel/hostname && exec "$@"' sh "$@" >"$T/$out.out" 2>"$T/$out.err" &
  RUNNING=$!
  PIDS+=("$RUNNING")
}

# serve_case NAME NAMESPACE BIND WANT_ADDRESSES: serve announces the audio
# service, the browser resolves it, and stopping the server withdraws it.
serve_case() {
  local name=$1 ns=$2 bind=$3 want=$4
  browse "$name.browse" _sonvex._tcp
  in_studio_pc "$ns" "$name" "$CLI" serve --mode wifi --port $PORT --bind "$bind"
  wait_for 20 printed "$name.out" "Press Ctrl+C to stop" || fail "$name: serve did not start: $(<"$T/$name.err")"
  wait_for 20 printed "$name.browse" "resolved $NAME host=Studio-PC.local port=$PORT txt=0" ||
    fail "$name: not resolved: $(<"$T/$name.browse")"
  wait_for 20 has_addresses "$name.browse" "$want" ||
    fail "$name: addresses [$(last_addresses "$name.browse")], want [$want]"
  expect_has "$name: log" "mDNS Service registered: $NAME._sonvex._tcp.local." "$(<"$T/$name.out")$(<"$T/$name.err")"
  kill -INT "$RUNNING"
  # Expiry would take over an hour: a removal within seconds is the goodbye.
  wait_for 20 printed "$name.browse" "removed $NAME" || fail "$name: no goodbye: $(<"$T/$name.browse")"
  wait_for 15 ended "$RUNNING" || fail "$name: serve did not end"
  wait "$RUNNING"
  expect "$name: serve rc" 0 "$?"
  stop_browser
}

serve_case any $A 0.0.0.0 "10.77.0.1,fd00:77::1"
serve_case any6 $A "[::]" "fd00:77::1"
serve_case concrete $A 10.77.0.1 "10.77.0.1"
serve_case routed $C 0.0.0.0 "10.78.0.1"

# Web mode announces the browser page's service beside the audio one, and withdraws it.
browse web_serve.browse _sonvex-web._tcp
in_studio_pc $A web_serve "$CLI" serve --mode web --port $PORT --bind 0.0.0.0
wait_for 30 printed web_serve.out "Press Ctrl+C to stop" ||
  fail "web serve: did not start: $(<"$T/web_serve.err")"
wait_for 20 grep -qF "resolved $NAME host=Studio-PC.local port=" "$T/web_serve.browse" ||
  fail "web serve: not resolved: $(<"$T/web_serve.browse")"
expect_has "web serve: log" "mDNS Service registered: $NAME._sonvex-web._tcp.local." \
  "$(<"$T/web_serve.out")$(<"$T/web_serve.err")"
kill -INT "$RUNNING"
wait_for 20 printed web_serve.browse "removed $NAME" ||
  fail "web serve: no goodbye: $(<"$T/web_serve.browse")"
wait_for 15 ended "$RUNNING" || fail "web serve: did not end"
wait "$RUNNING"
expect "web serve: rc" 0 "$?"
stop_browser

# announce_case NAME KIND TYPE BIND WANT_ADDRESSES: the same through mdns-announce.
announce_case() {
  local name=$1 kind=$2 type=$3 bind=$4 want=$5
  browse "$name.browse" "$type"
  in_studio_pc $A "$name" "$ANNOUNCE" "$kind" "$bind" 18443
  wait_for 20 printed "$name.out" "announced" || fail "$name: not announced: $(<"$T/$name.err")"
  wait_for 20 printed "$name.browse" "resolved $NAME host=Studio-PC.local port=18443 txt=0" ||
    fail "$name: not resolved: $(<"$T/$name.browse")"
  wait_for 20 printed "$name.browse" "settled $NAME $want" ||
    fail "$name: addresses: $(<"$T/$name.browse")"
  expect_has "$name: log" "mDNS Service registered: $NAME.$type.local." "$(<"$T/$name.err")"
  kill -TERM "$RUNNING"
  wait_for 20 printed "$name.browse" "removed $NAME" || fail "$name: no goodbye: $(<"$T/$name.browse")"
  wait "$RUNNING"
  expect "$name: rc" 0 "$?"
  stop_browser
}
announce_case web web _sonvex-web._tcp 0.0.0.0 "10.77.0.1,fd00:77::1"
announce_case empty audio _sonvex._tcp "" ""

# A bind address that is no IP address fails the announcement, not the tool's
# start of it: the error says why.
in_studio_pc $A hostname_bind "$ANNOUNCE" audio studio.lan 18443
wait "$RUNNING"
expect "hostname bind: rc" 1 "$?"
expect_has "hostname bind: error" 'not an IP address: "studio.lan"' "$(<"$T/hostname_bind.err")"

# --- a responder in B already answers for Studio-PC.local ----------------------
ip netns exec $B "$PEER" host Studio-PC >"$T/owner" 2>"$T/owner.err" &
OWNER=$!
PIDS+=("$OWNER")
wait_for 20 printed owner "established Studio-PC.local" || fail "owner: not established: $(<"$T/owner")"
browse collision.browse _sonvex._tcp
in_studio_pc $A collision "$CLI" serve --mode wifi --port $PORT --bind 0.0.0.0
wait_for 20 printed collision.browse "resolved $NAME host=Studio-PC.local port=$PORT txt=0" ||
  fail "collision: not resolved: $(<"$T/collision.browse")"
owner_address() { [[ ",$(last_addresses "$1")," == *,10.77.0.2,* ]]; }
wait_for 20 owner_address collision.browse || fail "collision: not the owner's address: $(<"$T/collision.browse")"
wait_for 20 grep -q "mDNS name collision" "$T/collision.out" "$T/collision.err" || fail "collision: no warning"
kill -INT "$RUNNING"
wait_for 20 printed collision.browse "removed $NAME" || fail "collision: no goodbye"
wait "$RUNNING"
expect "collision: serve rc" 0 "$?"
expect "collision: warnings" 1 "$(cat "$T/collision.out" "$T/collision.err" | grep -c "mDNS name collision")"
expect "collision: owner's host name" "established Studio-PC.local" "$(<"$T/owner")"
[[ "$(last_addresses collision.browse)" != *10.77.0.1* ]] || fail "collision: our address record stayed"
stop_browser
kill -TERM "$OWNER"
wait "$OWNER" 2>/dev/null

# --- through a private avahi-daemon on a private system bus -----------------------
if command -v avahi-daemon >/dev/null && command -v dbus-daemon >/dev/null; then
  cat >"$T/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$T/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  printf '[server]\nuse-ipv4=yes\nuse-ipv6=yes\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n' >"$T/avahi.conf"
  cat >"$T/daemon.sh" <<'INNER'
# In the test's network namespace, with mount and UTS namespaces of its own: a
# system bus and avahi-daemon of the test's own, then the program.
T=$1; shift
echo "Studio PC" >/proc/sys/kernel/hostname && mount -t tmpfs tmpfs /run || exit 1
dbus-daemon --config-file="$T/bus.conf" --nofork --print-pid=3 3>"$T/dbus.pid" 2>"$T/dbus.err" &
for i in $(seq 300); do [ -S "$T/bus" ] && break; sleep 0.1; done
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$T/bus
avahi-daemon -f "$T/avahi.conf" --no-drop-root --no-chroot --no-rlimits 2>"$T/avahi.err" &
echo $! >"$T/avahi.pid"
for i in $(seq 300); do grep -q "Server startup complete" "$T/avahi.err" && break; sleep 0.1; done
exec "$@"
INNER
  browse daemon.browse _sonvex._tcp
  env --default-signal=INT,TERM ip netns exec $A unshare -m -u --propagation private \
    bash "$T/daemon.sh" "$T" "$CLI" serve --mode wifi --port $PORT --bind 0.0.0.0 \
    >"$T/daemon.out" 2>"$T/daemon.err" &
  RUNNING=$!
  PIDS+=("$RUNNING")
  wait_for 30 printed daemon.out "Press Ctrl+C to stop" || fail "daemon: serve did not start: $(<"$T/daemon.err") $(cat "$T/avahi.err")"
  for f in dbus avahi; do [[ -s $T/$f.pid ]] && DAEMON_PIDS+=("$(<"$T/$f.pid")"); done
  expect_has "daemon: responder" "mDNS through the avahi-daemon" "$(<"$T/daemon.out")$(<"$T/daemon.err")"
  wait_for 20 printed daemon.browse "resolved $NAME host=Studio-PC.local port=$PORT txt=0" ||
    fail "daemon: not resolved: $(<"$T/daemon.browse") $(cat "$T/avahi.err")"
  wait_for 20 has_addresses daemon.browse "10.77.0.1,fd00:77::1" ||
    fail "daemon: addresses [$(last_addresses daemon.browse)]"
  kill -INT "$RUNNING"
  wait_for 20 printed daemon.browse "removed $NAME" || fail "daemon: no goodbye: $(<"$T/daemon.browse")"
  wait "$RUNNING"
  expect "daemon: serve rc" 0 "$?"
  stop_browser
else
  skip_part avahi-daemon "avahi-daemon or dbus-daemon is not installed"
fi

finish
