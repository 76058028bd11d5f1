#!/usr/bin/env bash
# Runs tools/plugin-host on a private configuration folder: manifests, scans and the
# state file it writes, and native test plugins run against its printing host.
# Usage: plugin_host_test.sh PATH_TO_PLUGIN_HOST TEST_PLUGINS_DIR
set -u
TOOL=$1
PLUGINS=$2
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export XDG_CONFIG_HOME=$T/cfg HOME=$T/home LANG=C.UTF-8
unset APPDATA SONVEX_LOG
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
plugin() {  # FOLDER ID
  mkdir -p "$CFG/plugins/$1"
  printf '{"id":"%s","name":"N","version":"1.0.0","runtime":"native","entry":"bin/plugin"}' "$2" \
    >"$CFG/plugins/$1/plugin.json"
}

plugin one a.b
run manifest "$CFG/plugins/one"
expect "manifest rc" 0 "$RC"
expect "manifest" "a.b $CFG/plugins/one/bin/plugin.so" "$OUT"

run manifest "$T/nowhere"
expect "missing manifest rc" 1 "$RC"
expect "missing manifest" "error: invalid plugin manifest: $T/nowhere/plugin.json: No such file or directory" "$ERR"

mkdir -p "$CFG/plugins/bad"
run scan
expect "scan rc" 0 "$RC"
expect "scan" "a.b disabled $CFG/plugins/one
skipped $CFG/plugins/bad: invalid plugin manifest: $CFG/plugins/bad/plugin.json: No such file or directory" "$OUT"
rmdir "$CFG/plugins/bad"

run mark a.b enabled + scan
expect "mark rc" 0 "$RC"
expect "mark then scan" "a.b enabled
a.b enabled $CFG/plugins/one" "$OUT"
expect "state file" '{
  "a.b": {
    "enabled": true,
    "config": {}
  }
}' "$(cat "$CFG/plugin-state.json")"
[[ "$(tail -c 1 "$CFG/plugin-state.json")" == "}" ]] || fail "state file ends with a line break"
expect "state file" 6 "$(($(wc -l <"$CFG/plugin-state.json") + 1))"

run mark x.y enabled
expect "unknown rc" 1 "$RC"
expect "unknown" "error: unknown plugin: x.y" "$ERR"

printf '[1]' >"$CFG/plugin-state.json"
run mark a.b disabled
expect "unreadable rc" 0 "$RC"
expect "unreadable kept" "[1]" "$(cat "$CFG/plugin-state.json.unreadable")"
expect "unreadable warning" "[warn] [plugins] unreadable plugin-state.json kept as $CFG/plugin-state.json.unreadable" "$ERR"
grep -q '"enabled": false' "$CFG/plugin-state.json" || fail "rewritten state file"

rm -rf "$CFG/plugins" && printf 'x' >"$CFG/plugins"
run scan
expect "plugins file rc" 1 "$RC"
expect "plugins file" "error: plugin state I/O failed: read plugins dir: Not a directory" "$ERR"

run bogus
expect "usage rc" 1 "$RC"

run run "$PLUGINS/basic" event:mute_changed message:a.b:hi process:4:2
expect "run rc" 0 "$RC"
expect "run" 'log INFO init
init: ok
log INFO event mute_changed {"type":"mute_changed","muted":true}
event:mute_changed: ok
log INFO message host a.b hi
message:a.b:hi: ok
process:4:2: ok bypass=false 0 0.002 0.004
deinit: ok
log INFO deinit
released' "$OUT"

run run "$PLUGINS/node_only" process:3
expect "bypass" "process:3: ok bypass=true 0 0.001 0.002" "$(grep '^process' "$T/out")"

run run "$PLUGINS/probe" --config 'text="abc"'
expect "probe rc" 0 "$RC"
expect "probe config" 'log INFO get_config fit 0 5 "abc" nul' "$(grep 'get_config fit' "$T/out")"
expect "probe host calls" 2 "$(grep -c '^host get_config text$' "$T/out")"

run run "$PLUGINS/init3"
expect "failing init rc" 1 "$RC"
expect "failing init" 'log INFO init
log INFO deinit
error: plugin runtime error: sonvex_plugin_init: plugin runtime error' "$OUT"

run run "$PLUGINS/abi2"
expect "abi rc" 1 "$RC"
expect "abi" "error: plugin load failed: ABI version mismatch: plugin 2, host 1" "$OUT"

echo "$(( FAILURES == 0 ? 1 : 0 )) passed, $(( FAILURES == 0 ? 0 : 1 )) failed"
exit $(( FAILURES == 0 ? 0 : 1 ))
