#!/usr/bin/env bash
# The windows in the real shell appear only once their page has painted: when the main
# window and the settings window first become viewable on the X server, their pages
# have already reported their first frame (a window shown earlier is an empty box).
# SONVEX_BINARY_DIR names the build (its bin/sonvex).
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
command -v xdotool >/dev/null || { echo "SKIP: xdotool is missing"; exit 77; }
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT

# viewable_then_ready TITLE LABEL WHAT: waits until a window titled TITLE is viewable,
# then checks at once that LABEL's page had reported ready. The program may show a
# window unpainted only when its page missed the deadline (it logs that).
viewable_then_ready() {
  wait_until 120 visible_windows --name "^$1\$" || { fail "the $3 never appeared"; return; }
  page_ready "$2" && return
  if logged "window $2 shown before its page painted"; then
    echo "note: the $3's page missed the deadline on this machine"
  else
    fail "the $3 was mapped before its page painted"
  fi
}

HOOK_SOCK=$T/hook.sock app_start
viewable_then_ready Sonvex main "main window"
wait_until 120 main_ready || { fail "the main page never reported ready"; finish; }
hook wait main "document.documentElement.dataset.view === 'app'" 60 >/dev/null || fail "no main view"
# The program's own record of the two moments agrees.
read -r mapped ready < <(hook windows | "$PY" -c 'import json, sys
for line in sys.stdin:
    w = json.loads(line)
    if w["label"] == "main": print(-1 if w["mapped_ms"] is None else w["mapped_ms"], w["ready_ms"])')
if ! logged "window main shown before its page painted"; then
  ((ready >= 0 && mapped >= ready)) || fail "the main window was mapped at $mapped ms, its page ready at $ready ms"
fi

hook eval main "document.querySelector('[data-action=settings]').click(); return 1;" >/dev/null
viewable_then_ready Settings settings "settings window"
app_stop
finish
