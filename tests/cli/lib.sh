# Shared set-up of the sonvex-cli end-to-end tests: a private configuration in a
# temporary folder, helpers that run the program and compare what it printed,
# and clean-up of every process a test starts (by its PID).
# Usage: . lib.sh PATH_TO_SONVEX_CLI
set -u
CLI=$1
T=$(mktemp -d)
export APPDATA=$T/appdata XDG_CONFIG_HOME=$T/cfg XDG_DATA_HOME=$T/data HOME=$T/home
export LANG=C.UTF-8 no_proxy=127.0.0.1,localhost
unset SONVEX_LOG DISPLAY ANDROID_HOME ANDROID_SDK_ROOT
# No usbmux daemon of the machine ever answers a test; tests that want one start
# the fake and point the variable at it.
export USBMUXD_SOCKET_ADDRESS=UNIX:$T/no-usbmuxd.sock
# A serve in wifi mode announces itself over mDNS: never through an avahi-daemon
# of the machine, which would publish on its real networks.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$T/no-system-bus
mkdir -p "$HOME"
# The system's Python ahead of a version manager's shim on PATH: a shim starts a
# shell or two per call, and the checks run Python inside their polls.
if [[ -x /usr/bin/python3 ]]; then
  mkdir -p "$T/python"
  ln -s /usr/bin/python3 "$T/python/python3"
  PATH=$T/python:$PATH
fi
CFG=$APPDATA/sonvex
PIDS=()
FAILURES=0

# A sound server of the test's own with only a speaker sink, for tests that start it
# themselves (after serve, or again), in $T/run: of the kind the test run names
# (SONVEX_TEST_SOUND_SERVER, PulseAudio by default). It stops with the test.
. "$(dirname "${BASH_SOURCE[0]}")/../support/sound_server.sh"
start_pulse() {
  SOUND_SERVER_HOME=$HOME SOUND_SERVER_CONFIG=$XDG_CONFIG_HOME \
    sound_server_start "${SONVEX_TEST_SOUND_SERVER:-pulseaudio}" "$T" &&
    sound_server_add_sink speakers Speakers
}
stop_pulse() { sound_server_stop; }

cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  sound_server_stop
  rm -rf "$T"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}
# skip_part PART WHY: a part of the test that cannot run here. The test then ends as
# skipped (status 77) when nothing failed, so that the run counts it.
SKIPPED_PARTS=()
skip_part() {
  echo "SKIP ($1): $2"
  SKIPPED_PARTS+=("$1")
}

# run ARGS...: runs the program; RC, OUT and ERR hold the outcome.
run() {
  "$CLI" "$@" >"$T/out" 2>"$T/err"
  RC=$?
  OUT=$(<"$T/out")
  ERR=$(<"$T/err")
}

# expect WHAT WANT GOT
expect() {
  [[ "$3" == "$2" ]] || fail "$1: got [$3], want [$2]"
}
# expect_has WHAT NEEDLE HAYSTACK
expect_has() {
  [[ "$3" == *"$2"* ]] || fail "$1: [$2] not in [$3]"
}

# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# start_serve PORT: sonvex-cli serve on loopback, quiet, in the background (its PID in
# SERVE and PIDS, its output in $T/serve.out and serve.err), once it is ready.
start_serve() {
  # Emptied before the start: a second start must not see the first one's line.
  : >"$T/serve.out"
  env --default-signal=INT,TERM "$CLI" serve --port "$1" --bind 127.0.0.1 -q \
    >"$T/serve.out" 2>"$T/serve.err" &
  SERVE=$!
  PIDS+=("$SERVE")
  wait_for 20 grep -qF -- "Press Ctrl+C to stop" "$T/serve.out" || { cat "$T/serve.err" >&2; return 1; }
}

finish() {
  if ((FAILURES > 0)); then
    echo "$FAILURES check(s) failed" >&2
    exit 1
  fi
  if ((${#SKIPPED_PARTS[@]} > 0)); then
    echo "SKIP: the other checks passed; not run here: ${SKIPPED_PARTS[*]}"
    exit 77
  fi
  echo "all checks passed"
  exit 0
}
