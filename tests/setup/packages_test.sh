#!/usr/bin/env bash
# Every program the tests look for (`command -v NAME`, `for tool in NAMES`, /usr/bin/NAME)
# comes with the Debian packages that `./dev setup --print test` names, or with what
# they depend on, or with what every Debian system has (Essential and required
# packages): a tool that this machine has for another reason would otherwise pass here
# and be missing on a stock one. The owner of each tool is asked of dpkg on this
# machine; what the packages bring is what apt would install for them on a machine
# with nothing installed, without Recommends, as ./dev installs them.
# Usage: packages_test.sh SOURCE_DIR
set -u
ROOT=$1
FAILURES=0
fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}
for tool in dpkg-query apt-get; do
  command -v $tool >/dev/null || { echo "FAIL: $tool is missing: this test reads Debian's package data" >&2; exit 1; }
done
# Used only when it is there, by a measuring script (not a test): a window manager. And
# this project's own programs, which the package tests look for where they installed them.
OPTIONAL="openbox sonvex sonvex-cli sonvex-tui"

cd "$ROOT" || exit 1
mapfile -t listed < <("$ROOT/dev" setup --print test | sed -n 's/^debian packages: //p' | tr ' ' '\n' | grep .)
((${#listed[@]} > 0)) || { echo "FAIL: ./dev setup --print test names no Debian package" >&2; exit 1; }

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
# The packages every Debian system has.
base=$(dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' | awk '$2 == "yes" || $3 == "required" { print $1 }')
# What apt installs for the listed packages where nothing is installed yet.
: >"$T/status"
apt-get -s -o Dir::State::status="$T/status" -o Debug::NoLocking=1 install --no-install-recommends \
  "${listed[@]}" >"$T/apt.log" 2>&1 ||
  { echo "FAIL: apt cannot resolve the listed packages (apt-get update first?): $(tail -n 3 "$T/apt.log")" >&2; exit 1; }
closure=$(sed -n 's/^Inst \([^ ]*\) .*/\1/p' "$T/apt.log" | sed 's/:.*//')
[[ -n $closure ]] || { echo "FAIL: apt would install nothing for the listed packages" >&2; exit 1; }
known=$(printf '%s\n' $base $closure | sort -u)

tools=$(git ls-files -- 'tests/*.sh' 'tests/*.py' '*/testdata/*.sh' ':!tests/setup/' | xargs cat |
  grep -oE 'command -v "?[A-Za-z0-9_.+-]+|/usr/bin/[A-Za-z0-9_.+-]+|for tool in [A-Za-z0-9_. +-]+' |
  sed -E 's/^command -v "?//; s|^/usr/bin/||; s/^for tool in //' | tr ' ' '\n' | grep . | sort -u)
checked=0
for tool in $tools; do
  [[ " $OPTIONAL " == *" $tool "* ]] && continue
  # As a stock system has it: the system's folders, not this machine's own additions.
  # (type -P: the program, not a shell keyword such as time.)
  path=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin type -P "$tool") ||
    { fail "the tests call $tool, which is not installed here"; continue; }
  owner=""
  for p in "$path" "$(readlink -f "$path")" "/bin/$tool" "/sbin/$tool" "/usr/bin/$tool" "/usr/sbin/$tool"; do
    owner=$(dpkg-query -S "$p" 2>/dev/null | sed -n '1s/:.*//p')
    [[ -n $owner ]] && break
  done
  if [[ -z $owner ]]; then
    fail "the tests call $tool ($path), which no Debian package installed"
  elif ! grep -qx "$owner" <<<"$known"; then
    fail "the tests call $tool, from $owner, which ./dev's lists neither name nor depend on"
  fi
  checked=$((checked + 1))
done
((checked >= 10)) || fail "only $checked tools found in the tests: the search for them is broken"
if ((FAILURES > 0)); then
  echo "$FAILURES check(s) failed" >&2
  exit 1
fi
echo "all $checked tools the tests call come with ./dev's packages"
