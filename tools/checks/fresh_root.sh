#!/usr/bin/env bash
# Proves the README's two commands on a stock Debian 12: builds a bookworm minbase root
# with debootstrap (plus git, sudo and ca-certificates), clones this repository at a
# commit into it and runs, inside it, `./dev run sonvex-cli serve` (until it serves)
# and then `./dev test`. It prints what the first installed (packages, their count and
# download size), the root's growth, the time of each step and the tests that failed.
#
# usage: tools/checks/fresh_root.sh [--commit REV] [--dir DIR] [--serve-only]
#                                   [--base-tar FILE] [--host-network] [--keep]
#   --commit REV     what to clone (default HEAD)
#   --dir DIR        where the root goes (default /var/tmp/sonvex-fresh-root); DIR/root
#                    is made anew, DIR/logs keeps the logs
#   --serve-only     stop after `./dev run sonvex-cli serve`
#   --base-tar FILE  unpack the minbase root from FILE, made by debootstrap on the
#                    first run that names it (saves the debootstrap on later runs)
#   --host-network   use the host's network instead of a private namespace with NAT
#   --keep           leave the root in place afterwards (it is removed otherwise)
# SONVEX_JOBS (default 2) is handed to ./dev inside the root. Needs root, debootstrap,
# iproute2 and iptables.
set -euo pipefail
# The whole script is one block, read before it runs: an edit during a run (which takes
# an hour) does not change what that run does.
{
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

commit=HEAD dir=/var/tmp/sonvex-fresh-root serve_only=no base_tar="" host_network=no keep=no
while [[ $# -gt 0 ]]; do
  case $1 in
    --commit) commit=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --serve-only) serve_only=yes; shift ;;
    --base-tar) base_tar=$2; shift 2 ;;
    --host-network) host_network=yes; shift ;;
    --keep) keep=yes; shift ;;
    *) sed -n '9,19p' "$0" >&2; exit 2 ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "fresh_root.sh: run as root (debootstrap, mounts, namespaces)" >&2; exit 2; }
for tool in debootstrap ip iptables unshare chroot; do
  command -v $tool >/dev/null || { echo "fresh_root.sh: $tool is missing (apt-get install debootstrap iproute2 iptables)" >&2; exit 2; }
done
rev=$(git -C "$ROOT" rev-parse --verify "$commit^{commit}")
mkdir -p "$dir"
dir=$(cd "$dir" && pwd -P)
# The root is removed at the end: never let that be / or a folder above the work.
case $dir in / | /bin* | /boot* | /dev* | /etc* | /lib* | /proc* | /sys* | /usr* | /run*)
  echo "fresh_root.sh: $dir is no place for a root" >&2; exit 2 ;;
esac
R=$dir/root LOGS=$dir/logs
mkdir -p "$LOGS"
say() { printf '[fresh-root] %s\n' "$*" | tee -a "$LOGS/summary.txt" >&2; }
: >"$LOGS/summary.txt"

# A private network namespace whose traffic leaves through NAT on the host: the root
# reaches the package registries and nothing of the host's own network but the way out.
ns="" host_if="" forward_was="" net=10.231.$((RANDOM % 250)).
nat_rules=()
cleanup_network() {
  local rule
  for rule in "${nat_rules[@]}"; do
    # shellcheck disable=SC2086
    iptables ${rule/-A/-D} 2>/dev/null || true
  done
  [[ -n $host_if ]] && ip link del "$host_if" 2>/dev/null || true
  [[ -n $ns ]] && ip netns del "$ns" 2>/dev/null || true
  [[ -n $forward_was ]] && sysctl -qw net.ipv4.ip_forward="$forward_was" || true
}
setup_network() {
  ns=sonvex-root-$$ host_if=svxr$$h
  local ns_if=svxr$$n
  ip netns add "$ns"
  ip link add "$host_if" type veth peer name "$ns_if"
  ip link set "$ns_if" netns "$ns"
  ip addr add "${net}1/30" dev "$host_if"
  ip link set "$host_if" up
  ip -n "$ns" addr add "${net}2/30" dev "$ns_if"
  ip -n "$ns" link set "$ns_if" up
  ip -n "$ns" link set lo up
  ip -n "$ns" route add default via "${net}1"
  forward_was=$(sysctl -n net.ipv4.ip_forward)
  sysctl -qw net.ipv4.ip_forward=1
  nat_rules=("-t nat -A POSTROUTING -s ${net}0/30 ! -o $host_if -j MASQUERADE"
             "-A FORWARD -i $host_if -j ACCEPT"
             "-A FORWARD -o $host_if -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT")
  local rule
  for rule in "${nat_rules[@]}"; do
    # shellcheck disable=SC2086
    iptables ${rule/-A/-I}
  done
}
in_net() {
  if [[ -n $ns ]]; then ip netns exec "$ns" "$@"; else "$@"; fi
}

cleanup() {
  local rc=$?
  cleanup_network
  if grep -qF " $R" /proc/self/mountinfo; then
    say "mounts under $R were left: unmounting them"
    umount -R -l "$R" 2>/dev/null || true
  fi
  if [[ $keep == no && -d $R ]]; then rm -rf --one-file-system "$R"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ $host_network == no ]]; then
  setup_network
  say "private network namespace $ns, NAT through $host_if (${net}0/30)"
else
  say "host network"
fi

if [[ -d $R ]]; then rm -rf --one-file-system "$R"; fi
mkdir -p "$R"
start=$SECONDS
if [[ -n $base_tar && -f $base_tar ]]; then
  tar -C "$R" -xpf "$base_tar"
  say "minbase root unpacked from $base_tar"
else
  in_net debootstrap --variant=minbase --include=git,sudo,ca-certificates bookworm "$R" \
    http://deb.debian.org/debian >"$LOGS/debootstrap.log" 2>&1 ||
    { tail -n 20 "$LOGS/debootstrap.log" >&2; exit 1; }
  # What a stock installation adds: the security and point-release updates, the host
  # names and a resolver.
  cat >"$R/etc/apt/sources.list" <<'EOF'
deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tsonvex-root\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$R/etc/hosts"
  echo sonvex-root >"$R/etc/hostname"
  rm -rf "$R/var/cache/apt/archives/"*.deb
  [[ -n $base_tar ]] && tar -C "$R" -cpf "$base_tar" .
  say "debootstrap took $((SECONDS - start)) s"
fi
cp -L /etc/resolv.conf "$R/etc/resolv.conf"
# Certificate authorities that the host adds to Debian's (those of a TLS-inspecting proxy
# on the way out, say) are the root's too: without them no HTTPS download passes there.
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  mkdir -p "$R/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$R/usr/local/share/ca-certificates/"
  chroot "$R" update-ca-certificates >/dev/null 2>&1
  say "the host's own certificate authorities are trusted in the root too"
fi
git clone --quiet --no-hardlinks "$ROOT" "$R/root/sonvex"
git -C "$R/root/sonvex" checkout --quiet --detach "$rev"
say "cloned $rev into /root/sonvex"

# Runs inside the root, as root, as a newcomer would: the two commands of the README.
cat >"$R/root/fresh_root_steps.sh" <<'EOF'
#!/bin/bash
set -u
cd /root/sonvex
stamp() { printf '%s %s\n' "$(date -u +%T)" "$*"; }
# The services a package enables: systemd's links (system and user) and the init scripts'.
enabled() { find /etc/systemd /etc/rc[2-5].d -type l 2>/dev/null | sort >"$1"; }
dpkg-query -W -f='${Package}\n' | sort >/root/packages-0
enabled /root/enabled-0
start=$SECONDS
stamp "./dev run sonvex-cli serve"
# It serves until stopped: stopped once it says so (or when it ends by itself).
mkfifo /root/serve.fifo
./dev run sonvex-cli serve >/root/serve.fifo 2>&1 &
pid=$!
exec 3</root/serve.fifo
serving=no
while IFS= read -r line <&3; do
  printf '%(%T)T %s\n' -1 "$line" >>/root/serve.log
  if [[ $line == *"Press Ctrl+C to stop"* ]]; then serving=yes; break; fi
done
[[ $serving == yes ]] && kill -INT "$pid"
while IFS= read -r line <&3; do printf '%(%T)T %s\n' -1 "$line" >>/root/serve.log; done
exec 3<&-
wait "$pid"
rc=$?
echo "serve: serving=$serving exit=$rc seconds=$((SECONDS - start)) root_mb=$(du -sxm / | cut -f1)" >/root/serve.result
dpkg-query -W -f='${Package}\n' | sort >/root/packages-1
enabled /root/enabled-1
stamp "serve done ($serving, exit $rc)"
[[ ${1:-} == serve-only ]] && exit 0
start=$SECONDS
stamp "./dev test"
./dev test 2>&1 | while IFS= read -r line; do printf '%(%T)T %s\n' -1 "$line"; done >/root/test.log
rc=${PIPESTATUS[0]}
echo "test: exit=$rc seconds=$((SECONDS - start)) root_mb=$(du -sxm / | cut -f1)" >/root/test.result
dpkg-query -W -f='${Package}\n' | sort >/root/packages-2
enabled /root/enabled-2
stamp "test done (exit $rc)"
EOF
chmod +x "$R/root/fresh_root_steps.sh"

du_root() { du -sxB1M "$R" | cut -f1; }
size0=$(du_root)
say "root before the commands: ${size0} MB"

# The mounts live in a private mount namespace and the root's processes (the daemons
# ./dev test starts and enables among them) in a private PID namespace: both end with
# the run, whatever way it ends; the unmounts below are the orderly way.
steps_arg=""
[[ $serve_only == yes ]] && steps_arg=serve-only
start=$SECONDS
set +e
in_net unshare --mount --propagation private --pid --fork --kill-child bash -euc '
  R=$1
  # "/" of the root is a mount point, as on a machine.
  mount --bind "$R" "$R"
  mount -t proc proc "$R/proc"
  mount -t sysfs sysfs "$R/sys"
  mount --rbind /dev "$R/dev"
  mount --make-rslave "$R/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$R/dev/shm"
  mount -t tmpfs -o mode=755 tmpfs "$R/run"
  trap "umount -R -l \"\$R\"" EXIT
  env -i HOME=/root TERM=xterm PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    SONVEX_JOBS=$2 chroot "$R" /root/fresh_root_steps.sh $3
' fresh-root "$R" "${SONVEX_JOBS:-2}" "$steps_arg" 2>&1 | tee "$LOGS/steps.log" >&2
steps_rc=${PIPESTATUS[0]}
set -e
if grep -qF " $R" /proc/self/mountinfo; then say "MOUNTS LEFT under $R"; else say "mounts undone"; fi
cp "$R"/root/*.log "$R"/root/*.result "$R"/root/packages-* "$R"/root/enabled-* "$LOGS/" 2>/dev/null || true
# enabled_by STEP FROM TO: the services that step enabled, by name.
enabled_by() {
  [[ -f $LOGS/enabled-$2 && -f $LOGS/enabled-$3 ]] || return 0
  say "$1 enabled: $(comm -13 "$LOGS/enabled-$2" "$LOGS/enabled-$3" | sed 's|^/etc/||' | xargs)"
}

# download_mb LOG: the sum of what apt said it needed to get, in MB.
download_mb() {
  grep -o 'Need to get [0-9.,]* [kMG]B' "$1" | awk '
    { v = $4; gsub(",", "", v); u = $5; m = (u == "kB") ? v / 1000 : (u == "GB") ? v * 1000 : v; s += m }
    END { printf "%.1f MB", s }'
}
# What the console program's run brought: the packages apt installed (every apt step
# of it, Node.js and npm included) and the download sizes apt announced.
if [[ -f $LOGS/serve.result ]]; then
  comm -13 "$LOGS/packages-0" "$LOGS/packages-1" >"$LOGS/serve-packages.txt"
  say "$(cat "$LOGS/serve.result")"
  say "serve installed $(wc -l <"$LOGS/serve-packages.txt") packages: $(xargs <"$LOGS/serve-packages.txt")"
  enabled_by serve 0 1
  say "serve apt steps: $(grep -c '^\S* \[dev\] installing' "$LOGS/serve.log" || true) named by [dev] lines, $(grep -c 'newly installed' "$LOGS/serve.log" || true) run"
  grep -E 'newly installed|Need to get' "$LOGS/serve.log" | sed 's/^/[fresh-root]   /' | tee -a "$LOGS/summary.txt" >&2 || true
  say "serve download: $(download_mb "$LOGS/serve.log")"
fi
if [[ -f $LOGS/test.result ]]; then
  say "$(cat "$LOGS/test.result")"
  comm -13 "$LOGS/packages-1" "$LOGS/packages-2" >"$LOGS/test-packages.txt"
  say "test installed $(wc -l <"$LOGS/test-packages.txt") more packages, download: $(download_mb "$LOGS/test.log")"
  enabled_by test 1 2
  grep -E '^\S+ ([0-9]+% tests passed|Total Test time)' "$LOGS/test.log" | sed 's/^/[fresh-root]   /' | tee -a "$LOGS/summary.txt" >&2 || true
  failed=$(sed -n '/The following tests FAILED:/,/^Errors while running CTest/p' "$LOGS/test.log" |
    grep -E '^\S+\s+[0-9]+ - ' || true)
  if [[ -n $failed ]]; then
    say "failed tests:"
    printf '%s\n' "$failed" | tee -a "$LOGS/summary.txt" >&2
  elif grep -qE '^\S+ [0-9]+% tests passed' "$LOGS/test.log"; then
    say "no ctest test failed"
  else
    say "ctest did not run: the end of ./dev test's output follows"
    tail -n 15 "$LOGS/test.log" | tee -a "$LOGS/summary.txt" >&2
  fi
  grep -E '^\S+ \[dev\] (install|Node|npm ci|include graph|serial pass|private)' "$LOGS/test.log" | sed 's/^/[fresh-root]   /' |
    tee -a "$LOGS/summary.txt" >&2 || true
fi
say "root after the commands: $(du_root) MB (was ${size0} MB); the steps took $((SECONDS - start)) s"
say "logs in $LOGS"
exit "$steps_rc"
}
