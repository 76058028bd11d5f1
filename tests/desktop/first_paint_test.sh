#!/usr/bin/env bash
# The windows in the real shell appear only once their page has painted: when the main
# window and the settings window first become viewable on the X server, their pages
# have already reported their first frame (a window shown earlier is an empty box).
# The program's deadline, which shows a window whose page has not reported after 8 s,
# is its safety and not a pass: a window it showed must still get its page's report,
# and the check is shown to fail on a page whose report never arrives.
# SONVEX_BINARY_DIR names the build (its bin/sonvex).
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
command -v xdotool >/dev/null || { echo "SKIP: xdotool is missing"; exit 77; }
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT

# How a waiting window of LABEL came up: its page's report, or the deadline.
shown_by_paint() { logged "window $1 shown once its page painted"; }
shown_by_deadline() { logged "window $1 shown before its page painted"; }
shown() { shown_by_paint "$1" || shown_by_deadline "$1"; }
# Whether LABEL's page has reported, or the shell has dropped its report.
reported() { logged "page ready: $1 (" || logged "page ready of window $1 dropped"; }

# paint_problem TITLE LABEL WHAT: waits until a window titled TITLE is viewable; prints
# what is wrong with how it came up, nothing when its page had painted first, or
# painted late on a loaded machine (a note on standard error).
paint_problem() {
  local ready=no
  wait_until 120 visible_windows --name "^$1\$" || { echo "the $3 never appeared"; return; }
  page_ready "$2" && ready=yes
  wait_until 30 shown "$2" || { echo "the $3 appeared, but the program logged neither way of showing it"; return; }
  if shown_by_paint "$2"; then
    [[ $ready == yes ]] || echo "the $3 was mapped before its page painted"
    return
  fi
  wait_until 120 reported "$2"
  if logged "page ready: $2 ("; then
    echo "note: the $3's page missed the deadline on this machine and painted later" >&2
  else
    echo "the $3's page never reported that it painted: the deadline showed the window"
  fi
}

HOOK_SOCK=$T/hook.sock app_start
problem=$(paint_problem Sonvex main "main window")
[[ -z $problem ]] || fail "$problem"
wait_until 120 main_ready || { fail "the main page never reported ready"; finish; }
hook wait main "document.documentElement.dataset.view === 'app'" 60 >/dev/null || fail "no main view"
# The program's own record of the two moments agrees.
read -r mapped ready < <(hook windows | "$PY" -c 'import json, sys
for line in sys.stdin:
    w = json.loads(line)
    if w["label"] == "main": print(-1 if w["mapped_ms"] is None else w["mapped_ms"], w["ready_ms"])')
if ! shown_by_deadline main; then
  ((ready >= 0 && mapped >= ready)) || fail "the main window was mapped at $mapped ms, its page ready at $ready ms"
fi

hook eval main "document.querySelector('[data-action=settings]').click(); return 1;" >/dev/null
problem=$(paint_problem Settings settings "settings window")
[[ -z $problem ]] || fail "$problem"
app_stop

# Again with the settings page's report lost on its way: the deadline shows the window,
# and the check must call that a failure.
: >"$LOG"
SONVEX_TEST_DROP_PAGE_READY=settings HOOK_SOCK=$T/hook.sock app_start
wait_until 120 main_ready || { fail "the main page never reported ready"; finish; }
hook eval main "document.querySelector('[data-action=settings]').click(); return 1;" >/dev/null
problem=$(paint_problem Settings settings "settings window")
expect "the check on a page that never reports" \
  "the settings window's page never reported that it painted: the deadline showed the window" "$problem"
app_stop
finish
