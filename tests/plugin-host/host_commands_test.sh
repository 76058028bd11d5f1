#!/usr/bin/env bash
# plugin-host's host commands: the real plugin host in one server state, on a
# private configuration folder, with the host's native test plugins.
# Usage: host_commands_test.sh PATH_TO_PLUGIN_HOST HOST_TEST_PLUGINS_DIR
set -u
TOOL=$1
PLUGINS=$2
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export XDG_CONFIG_HOME=$T/cfg HOME=$T/home LANG=C.UTF-8
unset APPDATA SONVEX_LOG DISPLAY
CFG=$XDG_CONFIG_HOME/sonvex
FAILURES=0

fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}
run() {
  "$TOOL" "$@" >"$T/out" 2>"$T/err"
  RC=$?
  OUT=$(<"$T/out")
  ERR=$(<"$T/err")
}
expect() { [[ "$3" == "$2" ]] || fail "$1: got [$3], want [$2]"; }
expect_has() { [[ "$3" == *"$2"* ]] || fail "$1: [$2] not in [$3]"; }

mkdir -p "$CFG/plugins"
cp -r "$PLUGINS/k" "$CFG/plugins/k"
cp -r "$PLUGINS/hello" "$CFG/plugins/hello"
run mark dev.test.k enabled
expect "mark rc" 0 "$RC"

run list
expect "list rc" 0 "$RC"
expect_has "list: k enabled and loaded" '"id":"dev.test.k","name":"Test k","version":"1.0.0","author":null,"description":null,"runtime":"native","kind":"utility"' "$OUT"
expect_has "list: k's states" '"enabled":true,"loaded":true,"dspNode":false,"error":null' "$OUT"
expect_has "list: hello's states" '"enabled":false,"loaded":false' "$OUT"
expect_has "start-up" "[plugins] enabled dev.test.k" "$ERR"

run set-config dev.test.k k 5 + config dev.test.k + trigger dev.test.k refresh + trigger dev.test.k save raw
expect "config rc" 0 "$RC"
expect "config" '{"k":5}' "$OUT"
expect_has "config notice" '[dev.test.k] message host config:changed {"key":"k","value":5}' "$ERR"
expect_has "ui action" '[dev.test.k] message ui ui:refresh {"action":"refresh"}' "$ERR"
expect_has "ui action with payload" '[dev.test.k] message ui ui:save raw' "$ERR"

run set-config dev.test.k k '{nope'
expect "bad json rc" 1 "$RC"
expect "bad json" "error: invalid JSON: {nope" "$(grep '^error: ' "$T/err")"

run enable nope
expect "unknown rc" 1 "$RC"
expect "unknown" "error: unknown plugin: nope" "$(grep '^error: ' "$T/err")"

run enable dev.test.hello + disable dev.test.k + wait 1
expect "enable and disable" "dev.test.hello enabled
dev.test.k disabled" "$OUT"
expect_has "deinit ran" "[dev.test.k] deinit 0 0" "$ERR"

run uninstall dev.test.hello
expect "uninstall" "dev.test.hello uninstalled" "$OUT"
[[ -e $CFG/plugins/hello ]] && fail "the folder stayed"

if ((FAILURES > 0)); then
  echo "$FAILURES check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
