#!/usr/bin/env bash
# The serial pass of live-audio tests as `./dev test` runs it, on a machine cut down to
# two cores that other work keeps busy: the sound server, ctest and everything they
# start run on CORES (taskset), beside one busy loop per core at nice 5. Prints the
# pass's time and ctest's summary. A benchmark of the tests' slack, not a test.
#
#   tests/bench/loaded_live_pass.sh KIND [CTEST_ARGS...]   # KIND: pulseaudio or pipewire
#
# Environment: BUILD_DIR (build), CORES (0,1), BUSY (busy loops, one per core).
# Needs a build with the tests, the sound server and taskset.
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
KIND=${1:?usage: loaded_live_pass.sh pulseaudio|pipewire [CTEST_ARGS...]}
shift
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
CORES=${CORES:-0,1}
BUSY=${BUSY:-$(($(tr ',' '\n' <<<"$CORES" | wc -l)))}

# Everything below, the sound server included, runs on the two cores.
if [[ -z "${SONVEX_PINNED:-}" ]]; then
  exec env SONVEX_PINNED=1 taskset -c "$CORES" bash "$0" "$KIND" "$@"
fi
. "$ROOT/tests/support/sound_server.sh"
DIR=$(mktemp -d "/tmp/sonvex-loaded-$KIND.XXXXXX")
LOADERS=()
finish() {
  local p
  for p in "${LOADERS[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  sound_server_stop
  rm -rf "$DIR"
}
trap finish EXIT
for ((i = 0; i < BUSY; i++)); do
  nice -n 5 bash -c 'while :; do :; done' &
  LOADERS+=($!)
done
sound_server_start_test "$KIND" "$DIR" || exit 1
export SONVEX_TEST_PULSE=1 SONVEX_TEST_SOUND_SERVER=$KIND
echo "serial live-audio pass on $KIND, cores $CORES, $BUSY busy loops; load $(cut -d' ' -f1-3 /proc/loadavg)"
start=$SECONDS
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error --timeout 300 -L live-audio "$@"
rc=$?
echo "pass on $KIND took $((SECONDS - start)) s (ctest status $rc); load $(cut -d' ' -f1-3 /proc/loadavg)"
exit $rc
