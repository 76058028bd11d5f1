#!/usr/bin/env bash
# Moving the settings window by its header under a window manager (openbox): a press
# held and dragged moves the window; a quick click (over before the page's move request
# reaches the shell), with the General page scrolled so that its Language row sits under
# the header, starts none, so afterwards the window stays where it is while the pointer
# moves, and the wheel scrolls the page instead of ending a move nobody holds.
# SONVEX_BINARY_DIR names the build (its bin/sonvex).
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
for tool in xdotool openbox xprop; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT
openbox >"$T/openbox.log" 2>&1 &
P+=($!)
wait_until 60 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
  { fail "openbox did not start: $(cat "$T/openbox.log")"; finish; }

app_start || { fail "the program did not start"; finish; }
main_returning_en || { fail "the page did not come back after the reload"; finish; }
open_settings || { fail "the settings button opened no settings page"; finish; }

# window FIELD LABEL: one field of a window as the hook lists it.
window() {
  hook windows | "$PY" -c 'import json, sys
for line in sys.stdin:
    w = json.loads(line)
    if w["label"] == sys.argv[2]:
        print(w[sys.argv[1]])' "$1" "$2"
}
# The header's title on the screen, where a press starts a move.
header() {
  hook eval settings "const r = document.querySelector('.settings-section-title').getBoundingClientRect();
    return [window.screenX + r.x + r.width / 2, window.screenY + r.y + r.height / 2].map(Math.round).join(' ');" |
    tr -d '"'
}
scrolled() { hook eval settings "return document.querySelector('.settings-scrollbar').scrollTop;" | tr -d '"'; }
# after_click NAME: the pointer moves off over the page, then the wheel turns there. The
# window must not have followed, and the wheel must reach the page: a move still going
# on would take the pointer's motion and end at the wheel's press.
after_click() {
  local x0 y0 px py
  x0=$(window x settings) y0=$(window y settings)
  read -r px py < <(header)
  hook eval settings "document.querySelector('.settings-scrollbar').scrollTop = 0; return 1;" >/dev/null
  xdotool mousemove "$((px + 40))" "$((py + 200))"
  xdotool mousemove "$((px + 80))" "$((py + 260))"
  xdotool click 5
  wait_until 30 sh -c "[ \"\$(\"$PY\" '$SESSION_DIR/hook.py' --socket '$T/hook.sock' eval settings \
    \"return document.querySelector('.settings-scrollbar').scrollTop;\" | tr -d '\"')\" -gt 0 ]" ||
    fail "$1: the wheel did not scroll the settings page afterwards (scrollTop $(scrolled))"
  expect "$1: the window's place afterwards" "$x0,$y0" "$(window x settings),$(window y settings)"
}

# --- a quick click on the header, the General page scrolled under it -------------------
hook eval settings "const s = document.querySelector('.settings-scrollbar');
  const row = document.querySelector('[data-section-body=\"general\"] .language-row');
  s.scrollTop = row.getBoundingClientRect().top - s.getBoundingClientRect().top;
  window.__presses = 0;
  document.addEventListener('mousedown', () => window.__presses++, true);
  return 1;" >/dev/null || fail "no Language row on the General page"
read -r px py < <(header)
# Press and release back to back: the page's request comes after the release.
xdotool mousemove "$px" "$py" mousedown 1 mouseup 1
hook wait settings "window.__presses === 1" 30 >/dev/null || fail "the click did not reach the page"
# The page's calls are answered in order: once this one is, its move request was handled.
hook eval settings "await window.__sonvex.shell('window_is_visible', {}); return 1;" >/dev/null
after_click "a quick click on the header"

# --- a held press dragged: the window follows ------------------------------------------
x0=$(window x settings) y0=$(window y settings)
read -r px py < <(header)
xdotool mousemove "$px" "$py" mousedown 1
# The move begins once the page's request has reached the shell: the pointer goes on
# moving in small steps until the window follows (or the deadline passes).
step=0
moved() { [[ $(window x settings) != "$x0" ]]; }
until moved || ((step >= 300)); do
  step=$((step + 1))
  xdotool mousemove "$((px + step / 3))" "$((py + step / 6))"
done
xdotool mouseup 1
moved || fail "a drag of the header did not move the settings window"
app_stop
finish
