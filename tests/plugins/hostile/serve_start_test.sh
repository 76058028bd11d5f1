#!/usr/bin/env bash
# Native plugins that take the program down around their start, in sonvex-cli serve:
# one that crashes in init ends the first serve but is named and disabled by the
# next, which serves; one that hangs in init is given up after its deadline, named
# and disabled, and serve gets ready; one that hangs in deinit does not keep Ctrl+C
# from ending serve; one that closes every descriptor of the program's does not make
# it flood its log (nothing can make it stop cleanly after that). `plugin list` shows what the state file says. Runs in a network
# namespace of its own.
# Usage: serve_start_test.sh SONVEX_CLI PLUGIN_HOST HOSTILE_START_DIR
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
HERE=$(dirname "$0")
. "$HERE/../../cli/lib.sh" "$1"
PLUGIN_HOST=$2
START=$3
PORT=18733

printed() { grep -qF -- "$2" "$T/$1.out"; }
logged() { grep -qF -- "$2" "$T/$1.err"; }
ended() { ! kill -0 "$1" 2>/dev/null; }
listed() { "$CLI" plugin list 2>&1 | grep -E "^$1 " | grep -qF -- "$2"; }

# serve_run NAME: serve in the background, its PID in SERVE.
serve_run() {
  env --default-signal=INT,TERM SONVEX_LOG=info "$CLI" serve --port "$PORT" --bind 127.0.0.1 \
    >"$T/$1.out" 2>"$T/$1.err" &
  SERVE=$!
  PIDS+=("$SERVE")
}
# serve_stop NAME: Ctrl+C, then it must end by itself with status 0.
serve_stop() {
  kill -INT "$SERVE"
  wait_for 30 ended "$SERVE" || fail "$1: serve did not end after Ctrl+C"
  wait "$SERVE"
  local rc=$?
  ((rc == 0)) || fail "$1: serve exited with $rc: $(tail -c 2000 "$T/$1.err")"
}

mkdir -p "$CFG/plugins"
cp -r "$START/init_crash" "$CFG/plugins/"
"$PLUGIN_HOST" mark dev.hostile.initcrash enabled >/dev/null || fail "mark initcrash"

# The crash ends the first serve; the mark written before the plugin's code ran stays.
serve_run crash1
wait_for 60 ended "$SERVE" || fail "serve survived a segmentation fault in init"
wait "$SERVE"
grep -q '"starting": true' "$CFG/plugin-state.json" || fail "no start mark: $(cat "$CFG/plugin-state.json")"
serve_run crash2
wait_for 60 printed crash2 "Press Ctrl+C to stop" ||
  fail "serve did not start after the crash: $(tail -c 2000 "$T/crash2.err")"
logged crash2 "[plugins] dev.hostile.initcrash ended or hung the program while it was starting last time; it is disabled" ||
  fail "the crashing plugin was not named: $(tail -c 2000 "$T/crash2.err")"
serve_stop crash2
listed dev.hostile.initcrash "禁用" || fail "plugin list: $("$CLI" plugin list 2>&1)"
grep -q '"starting"' "$CFG/plugin-state.json" && fail "the start mark stayed"

# A hang in init is given up; a hang in deinit does not hold up the stop.
rm -rf "$CFG/plugins/init_crash"
cp -r "$START/init_hang" "$START/deinit_hang" "$CFG/plugins/"
for id in dev.hostile.inithang dev.hostile.deinithang; do
  "$PLUGIN_HOST" mark "$id" enabled >/dev/null || fail "mark $id"
done
serve_run hang
wait_for 90 printed hang "Press Ctrl+C to stop" ||
  fail "serve never got ready past a hanging init: $(tail -c 2000 "$T/hang.err")"
logged hang "[plugins] failed to start dev.hostile.inithang: plugin runtime error: did not finish starting within 10 s" ||
  fail "the hanging init was not named: $(tail -c 2000 "$T/hang.err")"
logged hang "[plugins] enabled dev.hostile.deinithang" || fail "deinit_hang did not start"
serve_stop hang
logged hang "dev.hostile.deinithang did not finish its deinit" ||
  fail "the hanging deinit was not named: $(tail -c 2000 "$T/hang.err")"
listed dev.hostile.inithang "禁用" || fail "plugin list: $("$CLI" plugin list 2>&1)"
listed dev.hostile.deinithang "启用" || fail "plugin list: $("$CLI" plugin list 2>&1)"

# Descriptors closed under the program: what fails because of it says so, throttled.
# A native plugin runs inside the program, so it may also take it down (the mDNS
# library asserts when a number it watched is reused); either way no flood.
rm -rf "$CFG/plugins/init_hang" "$CFG/plugins/deinit_hang"
cp -r "$START/close_fds" "$CFG/plugins/"
"$PLUGIN_HOST" mark dev.hostile.closefds enabled >/dev/null || fail "mark closefds"
# Which numbers get reused is chance: the mDNS thread may flood (then the throttle
# line shows), stop on a reused number, or the program may end or get ready.
serve_run closed
settled() { logged closed "more not logged)" || ended "$SERVE" || printed closed "Press Ctrl+C to stop"; }
wait_for 60 settled || fail "serve neither started nor ended after its descriptors were closed: $(tail -c 2000 "$T/closed.err")"
# A flood is tens of thousands of lines a second, so a few seconds' watch shows one.
for _ in $(seq 10); do
  lines=$(wc -l <"$T/closed.err")
  ((lines < 500)) || fail "serve wrote $lines log lines after its descriptors were closed"
  ended "$SERVE" && break
  sleep 0.5
done
# Its signal descriptor went too, so Ctrl+C cannot reach it: the clean-up kills it.
finish
