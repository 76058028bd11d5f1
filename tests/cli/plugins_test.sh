#!/usr/bin/env bash
# Plugins in sonvex-cli serve, as a user meets them: plugins saved as enabled start
# (a WebAssembly one in text form among them)
# with the server, a broken folder is skipped, a dependant of a disabled plugin is
# refused, and over TCP on loopback a simulated phone's arrival, messages and
# departure reach the plugins while a plugin's remote message reaches the phone
# (and fails once the phone has left).
# Runs in a network namespace of its own, so nothing leaves loopback.
# Usage: plugins_test.sh SONVEX_CLI PHONE_SIM PLUGIN_HOST HOST_TEST_PLUGINS_DIR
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
. "$(dirname "$0")/lib.sh" "$1"
PHONE_SIM=$2
PLUGIN_HOST=$3
PLUGINS=$4
PORT=18574

install_plugin() { mkdir -p "$CFG/plugins" && cp -r "$PLUGINS/$1" "$CFG/plugins/$1"; }
mark() { "$PLUGIN_HOST" mark "$1" "$2" >/dev/null 2>"$T/mark.err" || fail "mark $1: $(cat "$T/mark.err")"; }
start_serve() {
  local name=$1
  shift
  env --default-signal=INT,TERM SONVEX_LOG=info "$CLI" serve "$@" >"$T/$name.out" 2>"$T/$name.err" &
  SERVE=$!
  PIDS+=("$SERVE")
}
logged() { grep -qF -- "$2" "$T/$1.err"; }
count() { grep -cF -- "$2" "$T/$1.err"; }
ended() { ! kill -0 "$1" 2>/dev/null; }
stop_serve() {
  kill -INT "$SERVE"
  wait_for 15 ended "$SERVE" || fail "serve did not end"
  wait "$SERVE"
}

# wat_plugin FOLDER ID EXTRA_MANIFEST_MEMBERS: a WebAssembly plugin in text form that
# logs "hello from init".
wat_plugin() {
  mkdir -p "$CFG/plugins/$1"
  printf '{"id":"%s","name":"%s","version":"1.0.0","runtime":"wasm","entry":"main.wat"%s}' \
    "$2" "$1" "$3" >"$CFG/plugins/$1/plugin.json"
  cat >"$CFG/plugins/$1/main.wat" <<'WAT'
(module
  (import "sonvex" "log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "hello from init\00")
  (global $next (mut i32) (i32.const 1024))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $next))
    (global.set $next (i32.add (global.get $next) (local.get $n)))
    (local.get $p))
  (func (export "dealloc") (param i32 i32))
  (func (export "init") (result i32)
    (call $log (i32.const 2) (i32.const 16))
    (i32.const 0)))
WAT
}

# timer_plugin: a WebAssembly plugin that sets a 50 ms timeout in init and logs the
# payload of every message it gets.
timer_plugin() {
  mkdir -p "$CFG/plugins/timer"
  printf '{"id":"dev.test.timer","name":"timer","version":"1.0.0","runtime":"wasm","entry":"main.wat"}' \
    >"$CFG/plugins/timer/plugin.json"
  cat >"$CFG/plugins/timer/main.wat" <<'WAT'
(module
  (import "sonvex" "log" (func $log (param i32 i32)))
  (import "sonvex" "set_timeout" (func $set_timeout (param i64 i32) (result i64)))
  (memory (export "memory") 1)
  (data (i32.const 16) "x\00")
  (global $next (mut i32) (i32.const 1024))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $next))
    ;; one byte more, for the terminating zero the log call needs
    (global.set $next (i32.add (global.get $next) (i32.add (local.get $n) (i32.const 1))))
    (local.get $p))
  (func (export "dealloc") (param i32 i32))
  (func (export "init") (result i32)
    (drop (call $set_timeout (i64.const 50) (i32.const 16)))
    (i32.const 0))
  (func (export "handle_message") (param $p i32) (param $n i32) (result i32)
    (i32.store8 (i32.add (local.get $p) (local.get $n)) (i32.const 0))
    (call $log (i32.const 2) (local.get $p))
    (i32.const 0)))
WAT
}

wat_plugin hello dev.test.hello ''
timer_plugin
wat_plugin needy dev.test.needy ',"dependencies":[{"id":"dev.test.hello"}]'
install_plugin k
install_plugin k2
mkdir -p "$CFG/plugins/broken" && printf '{' >"$CFG/plugins/broken/plugin.json"
mark dev.test.hello enabled
mark dev.test.k enabled
mark dev.test.k2 enabled
mark dev.test.timer enabled

# --- start-up ---------------------------------------------------------------
start_serve first --port "$PORT" --bind 127.0.0.1
wait_for 20 grep -qF "Press Ctrl+C to stop" "$T/first.out" || fail "serve did not start: $(cat "$T/first.err")"
wait_for 10 logged first "[info] [plugins] enabled dev.test.hello" || fail "hello not enabled: $(cat "$T/first.err")"
logged first "[info] [dev.test.hello] hello from init" || fail "no line from hello's init"
logged first "[warn] [plugins] skipped $CFG/plugins/broken: invalid plugin manifest: " ||
  fail "the broken folder was not reported"
expect "one init for one start" 1 "$(count first "[dev.test.hello] hello from init")"
wait_for 10 logged first '[info] [dev.test.timer] {"payload":"x","timer":1}' ||
  fail "the timer's message did not reach the plugin: $(cat "$T/first.err")"

# --- a phone comes, talks and leaves ------------------------------------------
"$PHONE_SIM" --port "$PORT" --duration 1 --plugin-message dev.test.k do:remote "dev.test.far hi" \
  >"$T/phone.out" 2>&1 || fail "phone-sim failed: $(cat "$T/phone.out")"
expect_has "the remote message reached the phone" \
  "pc: plugin_message source=dev.test.k target=dev.test.far topic=dev.test.far payload=2 bytes: hi" \
  "$(cat "$T/phone.out")"
wait_for 10 logged first '[dev.test.k] event device_connected {"type":"device_connected","mode":"wifi","label":"' ||
  fail "no device_connected for the plugin: $(cat "$T/first.err")"
logged first '[dev.test.k2] event device_connected' || fail "k2 heard no device_connected"
wait_for 10 logged first '[dev.test.k] event device_disconnected' || fail "no device_disconnected"
# Once the phone has left, the same remote send fails (3: a runtime error).
wait_for 10 logged first "[dev.test.k] remote after leave 3" ||
  fail "a remote send after the phone left did not fail: $(grep -F 'remote after leave' "$T/first.err")"
"$PHONE_SIM" --port "$PORT" --duration 1 --plugin-message dev.test.k greet hello >"$T/phone2.out" 2>&1 ||
  fail "second phone-sim failed"
wait_for 10 logged first "[dev.test.k] message phone greet hello" || fail "the phone's message did not arrive"
stop_serve

# --- a dependant of a disabled plugin ------------------------------------------
mark dev.test.hello disabled
mark dev.test.needy enabled
start_serve second --port "$PORT" --bind 127.0.0.1
wait_for 20 grep -qF "Press Ctrl+C to stop" "$T/second.out" || fail "second serve did not start"
wait_for 10 logged second "[warn] [plugins] failed to start dev.test.needy: plugin runtime error: dependency dev.test.hello is disabled (enable it first, required by dev.test.needy)" ||
  fail "needy was not refused: $(cat "$T/second.err")"
logged second "[info] [plugins] enabled dev.test.k" || fail "k did not start beside the refusal"
stop_serve
grep -qF '"dev.test.needy"' "$CFG/plugin-state.json" || fail "needy's saved state went missing"

finish
