#!/usr/bin/env bash
# The front-end lock as sonvex-cli serve meets it: a live holder refuses the
# start with the two-line text and keeps its lock file; a holder that has gone
# is taken over.
. "$(dirname "$0")/lib.sh" "$1"

mkdir -p "$CFG"
sleep 300 &
HOLDER=$!
PIDS+=("$HOLDER")
printf '{\n  "mode": "cli",\n  "pid": %d,\n  "started_at": %d\n}' "$HOLDER" "$(date +%s)" >"$CFG/mode.lock"
cp "$CFG/mode.lock" "$T/held"

run serve --port 0
expect "refused rc" 1 "$RC"
expect "refusal" "error: Sonvex CLI is already running (pid $HOLDER)
Use the GUI or tray to switch modes, or stop the other process first" "$ERR"
cmp -s "$CFG/mode.lock" "$T/held" || fail "the holder's lock file changed"

run status
expect_has "status names the holder" "mode: CLI
pid: $HOLDER" "$OUT"
run stop
expect "stop explains" "the CLI server (pid $HOLDER) manages its own lifetime - stop it by pressing Ctrl+C in its terminal" "$OUT"

kill -KILL "$HOLDER"
wait "$HOLDER" 2>/dev/null
# The stale lock is taken over; the start is then refused (port 0), which
# gives the lock back.
run serve --port 0
expect "takeover rc" 1 "$RC"
[[ "$ERR" == *"already running"* ]] && fail "a dead holder still refused the start: $ERR"
[[ -e $CFG/mode.lock ]] && fail "the lock was not released after the failed start"

finish
