#!/usr/bin/env bash
# The log, onboarding and version commands through sonvex-invoke on a private
# account: the log read and exported (the copy after the answer, on its own), the
# log's absence, the onboarding marker taken once.
# Usage: log_test.sh SONVEX_INVOKE
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../cli/lib.sh" "$1"
INVOKE=$1
LOGS=$XDG_DATA_HOME/com.quillmar.sonvex/logs
MARKER=$APPDATA/sonvex/onboarding-reset

# calls LINES...: one harness over "NAME JSON" lines; GOT holds the answers.
calls() {
  printf '%s\n' "$@" | "$INVOKE" - >"$T/out" 2>"$T/err"
  mapfile -t GOT < <(grep -E '^(ok|err) ' "$T/out")
}

# --- before any log file and any marker --------------------------------------------
calls "get_app_version {}" "get_log_path {}" "get_log_content {}" "export_log {}" \
  "take_onboarding_reset {}"
expect "version" 'ok "2.2.3"' "${GOT[0]:-}"
expect "log path" "ok \"$LOGS/sonvex.log\"" "${GOT[1]:-}"
expect "content without a log" 'ok ""' "${GOT[2]:-}"
expect "export without a log" 'err "Log file not found"' "${GOT[3]:-}"
expect "no marker" "ok false" "${GOT[4]:-}"
[[ -s $T/err ]] && fail "a call without a marker or log logged: $(cat "$T/err")"

# open_log_dir makes the folder first, then hands it to the opener (the harness prints it).
calls "open_log_dir {}"
expect "open answers the folder" "ok \"$LOGS\"" "${GOT[0]:-}"
grep -qxF "open \"$LOGS\"" "$T/out" || fail "the folder was not opened: $(cat "$T/out")"
[[ -d $LOGS ]] || fail "open_log_dir did not create $LOGS"

# --- the marker: taken once; one that cannot be removed counts as absent -----------
mkdir -p "$APPDATA/sonvex"
: >"$MARKER"
calls "take_onboarding_reset {}" "take_onboarding_reset {}"
expect "marker taken, then gone" "ok true|ok false" "${GOT[0]:-}|${GOT[1]:-}"
[[ -e $MARKER ]] && fail "the marker is still there"
mkdir "$MARKER"
calls "take_onboarding_reset {}"
expect "a folder is no marker" "ok false" "${GOT[0]:-}"
expect_has "its warning" "[warn] removing the onboarding reset marker $MARKER failed: " "$(cat "$T/err")"
rmdir "$MARKER"

# --- content: as written, and refused when it is not UTF-8 -------------------------
printf '[2026-01-01][00:00:00][sonvex::app][INFO] Zoë "quoted"\n' >"$LOGS/sonvex.log"
calls "get_log_content {}"
expect "content" 'ok "[2026-01-01][00:00:00][sonvex::app][INFO] Zoë \"quoted\"\n"' "${GOT[0]:-}"
mv "$LOGS/sonvex.log" "$T/good.log"
printf 'bad \xff byte\n' >"$LOGS/sonvex.log"
calls "get_log_content {}"
expect "content that is not UTF-8" 'err "stream did not contain valid UTF-8"' "${GOT[0]:-}"
cp "$T/good.log" "$LOGS/sonvex.log"

# --- export: null at once, then the copy; a failed copy is only logged --------------
# exporting DESTINATION CONDITION...: a harness whose save dialog answers
# DESTINATION ("" cancels), kept running until the condition holds.
exporting() {
  local destination=$1 harness
  shift
  rm -f "$T/in"
  mkfifo "$T/in"
  SONVEX_TEST_FILE_DIALOG=$destination "$INVOKE" - <"$T/in" >"$T/out" 2>"$T/err" &
  harness=$!
  PIDS+=("$harness")
  exec 3>"$T/in"
  printf 'export_log {}\n' >&3
  wait_for 60 answered || fail "no answer to export_log: $(cat "$T/err")"
  expect "export answer ($destination)" "ok null" "$(grep -E '^(ok|err) ' "$T/out")"
  wait_for 60 "$@" || fail "export to [$destination]: [$*] never held: $(cat "$T/err")"
  exec 3>&-
  wait "$harness"
}
answered() { grep -qE '^(ok|err) ' "$T/out"; }
copied() { cmp -s "$T/good.log" "$1"; }
logged_error() { grep -qF -- "$1" "$T/err"; }

mkdir -p "$T/exports"
printf 'old content\n' >"$T/exports/saved.log"
exporting "$T/exports/saved.log" copied "$T/exports/saved.log"
exporting "$T/missing/saved.log" logged_error \
  "[error] exporting the log to $T/missing/saved.log failed: No such file or directory"
exporting "" true
[[ -s $T/err ]] && fail "a cancelled export logged: $(cat "$T/err")"

finish
