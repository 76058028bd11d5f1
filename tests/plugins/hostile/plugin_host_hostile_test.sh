#!/usr/bin/env bash
# The hostile-plugin corpus under plugin-host run (the runtimes against a host that
# prints every call): no case ends the process, each gets its refusal, and memory
# stays bounded (peak RSS from /usr/bin/time).
# Usage: plugin_host_hostile_test.sh PLUGIN_HOST HOSTILE_PLUGINS_DIR MAKE_WASM_CASES
set -u
TOOL=$1
NATIVE=$2
MAKE_WASM=$3
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export XDG_CONFIG_HOME=$T/cfg HOME=$T/home LANG=C.UTF-8
unset APPDATA SONVEX_LOG
FAILURES=0
fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}
python3 "$MAKE_WASM" "$T/wasm" || fail "could not write the WebAssembly cases"

# run CASE_DIR OPS...: RC, OUT, PEAK_KB (peak resident memory).
run() {
  local dir=$1
  shift
  /usr/bin/time -f '%M' -o "$T/peak" "$TOOL" run "$dir" "$@" >"$T/out" 2>"$T/err"
  RC=$?
  OUT=$(<"$T/out")
  PEAK_KB=$(tail -n 1 "$T/peak" | tr -cd '0-9')
}
has() { [[ "$OUT" == *"$2"* ]] || fail "$1: [$2] not in output: $(head -c 2000 "$T/out") $(head -c 500 "$T/err")"; }

# name dir wanted-rc ops... ; then the lines each must print.
check_case() {
  local name=$1 dir=$2 want_rc=$3
  shift 3
  run "$dir" "$@"
  [[ $RC == "$want_rc" ]] || fail "$name: exit status $RC, want $want_rc: $(head -c 500 "$T/err")"
  has "$name" "released"
  # 200 MB: the flood alone held gigabytes.
  ((${PEAK_KB:-0} < 200000)) || fail "$name: peak memory ${PEAK_KB} kB"
  echo "$name: exit $RC, peak ${PEAK_KB} kB"
}

deep_refusal="nests deeper than 64 levels"
check_case deep_config "$NATIVE/deep_config" 0
has deep_config "host set_config deep refused: config value $deep_refusal"
has deep_config "log INFO deep_config 3"
check_case deep_event "$NATIVE/deep_event" 0
has deep_event "log INFO deep_event 3"
check_case log_flood "$NATIVE/log_flood" 0
has log_flood "log INFO log_flood done"
check_case timers "$NATIVE/timers" 0
check_case huge_interval "$NATIVE/huge_interval" 0
has huge_interval "log INFO huge_interval 0"
check_case self_grant "$NATIVE/self_grant" 0
check_case throws "$NATIVE/throws" 0 process:960 event:state_changed message:run:x
has throws "process:960: error: plugin runtime error: sonvex_plugin_process threw: boom in process"
has throws "event:state_changed: error: plugin runtime error: sonvex_plugin_handle_event threw: boom in state_changed"
has throws "message:run:x: error: plugin runtime error: sonvex_plugin_handle_message threw an exception"

check_case wasm_deep_config "$T/wasm/wasm_deep_config" 1
has wasm_deep_config "init: error:"
has wasm_deep_config "$deep_refusal"
check_case wasm_deep_event "$T/wasm/wasm_deep_event" 1
has wasm_deep_event "$deep_refusal"
check_case wasm_self_grant "$T/wasm/wasm_self_grant" 0
check_case wasm_timers "$T/wasm/wasm_timers" 0

if ((FAILURES > 0)); then
  echo "$FAILURES failure(s)" >&2
  exit 1
fi
echo "all hostile cases passed"
