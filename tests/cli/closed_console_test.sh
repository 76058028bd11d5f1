#!/usr/bin/env bash
# sonvex-cli serve | head -3: once head has its lines and ends, nobody can see
# serve any more, so it must stop by itself, exit 0 and give the lock back, and
# the next serve must start.
# Runs in a network namespace of its own; needs the private PulseAudio daemon of
# ./dev test.
# Usage: closed_console_test.sh SONVEX_CLI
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
PORT=18754
ended() { ! kill -0 "$1" 2>/dev/null; }

for quiet in "" -q; do
  mkfifo "$T/out$quiet"
  # shellcheck disable=SC2086
  env --default-signal=INT,TERM "$CLI" serve $quiet --port "$PORT" --bind 127.0.0.1 \
    >"$T/out$quiet" 2>"$T/serve$quiet.err" &
  SERVE=$!
  PIDS+=("$SERVE")
  head -n 3 <"$T/out$quiet" >"$T/head$quiet.out"
  expect_has "head's lines$quiet" "Server started on port $PORT" "$(cat "$T/head$quiet.out")"
  wait_for 30 ended "$SERVE" || fail "serve$quiet went on after its reader left: $(tail -n 3 "$T/serve$quiet.err")"
  wait "$SERVE"
  expect "rc$quiet" 0 "$?"
  expect_has "said why$quiet" "standard output closed, stopping" "$(cat "$T/serve$quiet.err")"
  [[ -e $CFG/mode.lock ]] && fail "the lock stayed after serve$quiet lost its reader"
done

finish
