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

# A WebAssembly plugin in text form: logs through the host, doubles its block
# and spins forever on a block of three samples, which the fuel limit stops.
mkdir -p "$T/wasm"
printf '{"id":"dev.try.wasm","name":"W","version":"1.0.0","runtime":"wasm","entry":"main.wat"}' \
  >"$T/wasm/plugin.json"
cat >"$T/wasm/main.wat" <<'WAT'
(module
  (import "sonvex" "log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "init\00")
  (global $next (mut i32) (i32.const 1024))
  (func (export "alloc") (param $n i32) (result i32)
    (global.get $next)
    (global.set $next (i32.add (global.get $next) (local.get $n))))
  (func (export "dealloc") (param i32 i32))
  (func (export "init") (result i32) (call $log (i32.const 2) (i32.const 16)) (i32.const 0))
  (func (export "handle_event") (param $p i32) (result i32)
    (call $log (i32.const 1) (local.get $p)) (i32.const 0))
  (func (export "process") (param $p i32) (param $n i32) (param i32 f64) (result i32)
    (local $end i32)
    (if (i32.eq (local.get $n) (i32.const 3)) (then (loop $spin (br $spin))))
    (local.set $end (i32.add (local.get $p) (i32.shl (local.get $n) (i32.const 2))))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $p) (local.get $end)))
        (f32.store (local.get $p) (f32.mul (f32.load (local.get $p)) (f32.const 2)))
        (local.set $p (i32.add (local.get $p) (i32.const 4)))
        (br $next)))
    (i32.const 0)))
WAT
run run "$T/wasm" event:mute_changed process:4:2 process:3 process:4
expect "wasm rc" 0 "$RC"
# After each call, what it used of the budget: one unit per instruction run.
expect "wasm" 'log INFO init
init: ok
  fuel 4 of 100000
log WARN {"type":"mute_changed","muted":true}
event:mute_changed: ok
  fuel 9 of 100000
process:4:2: ok bypass=false 0 0.002 0.004
  fuel 81 of 100000
process:3: error: plugin runtime error: process: out of fuel
  fuel 100000 of 100000
process:4: ok bypass=false 0 0.002 0.004
  fuel 76 of 100000
deinit: ok
released' "$OUT"

printf '(module (memory (export "mem") 1))' >"$T/wasm/main.wat"
run run "$T/wasm"
expect "wasm load rc" 1 "$RC"
expect "wasm load" "error: plugin load failed: module must export linear memory" "$OUT"

echo "$(( FAILURES == 0 ? 1 : 0 )) passed, $(( FAILURES == 0 ? 0 : 1 )) failed"
exit $(( FAILURES == 0 ? 0 : 1 ))
