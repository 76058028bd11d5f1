#!/usr/bin/env bash
# The windows in the desktop: the main window carries the program's icon; the settings
# window belongs to it (transient) and opens centred on it; on this X server without a
# compositor both are opaque, drawn square, with no black corners; keys typed fast into
# the stylesheet editor all arrive.
# SONVEX_BINARY_DIR names the build (its bin/sonvex).
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
command -v convert >/dev/null || { echo "SKIP: ImageMagick is missing"; exit 77; }
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT
export FONTCONFIG_FILE=$SESSION_DIR/testdata/fonts.conf

app_start || { fail "the program did not start"; finish; }
main_returning_en || { fail "the page did not come back after the reload"; finish; }

# window FIELD LABEL: one field of a window as the hook lists it.
window() {
  hook windows | "$PY" -c 'import json, sys
for line in sys.stdin:
    w = json.loads(line)
    if w["label"] == sys.argv[2]:
        print(json.dumps(w[sys.argv[1]]))' "$1" "$2"
}
expect "the main window's icon" 128 "$(window icon_width main)"
expect "the screen has no compositor" false "$(window composited main)"
expect "an opaque main window" false "$(window rgba main)"
expect "the page knows" true "$(hook eval main "return document.documentElement.classList.contains('no-compositor');")"

# corner PNG: the colour of the pixel one in from the top left corner, as r,g,b.
corner() { convert "$1" -format '%[fx:int(255*p{1,1}.r)],%[fx:int(255*p{1,1}.g)],%[fx:int(255*p{1,1}.b)]' info:; }
if main_shot "$T/main.png"; then
  [[ $(corner "$T/main.png") != "0,0,0" ]] || fail "the main window's corner is black"
else
  fail "no snapshot of the main window"
fi

# The main window away from the corner, in the screen's middle: there the settings
# window, larger than it, can be centred on it without touching the screen's edges.
if command -v xdotool >/dev/null; then
  main_id=$(visible_windows --pid "$APP_PID" | head -n 1)
  [[ -n $main_id ]] && xdotool windowmove "$main_id" 240 100
  moved() { [[ $(window x main) == 240 && $(window y main) == 100 ]]; }
  wait_until 30 moved || fail "the main window did not move: $(window x main),$(window y main)"
fi
hook eval main "document.querySelector('[data-action=settings]').click(); return 1;" >/dev/null
settled='document.getAnimations().every((a) => a.playState !== "running")'
{ wait_until 60 page_ready settings && hook wait settings "document.documentElement.dataset.view === 'settings' && $settled" 60; } ||
  { fail "the settings button opened no settings page"; finish; }
expect "the settings window's owner" '"main"' "$(window transient_for settings)"
expect "the settings window's icon" 128 "$(window icon_width settings)"
expect "an opaque settings window" false "$(window rgba settings)"
centre() { echo $(($(window x "$1") + $(window width "$1") / 2)) $(($(window y "$1") + $(window height "$1") / 2)); }
read -r mx my < <(centre main)
read -r sx sy < <(centre settings)
# The screen's edges may push a window that would stick out; 1280x800 leaves room.
dx=$((mx - sx)) dy=$((my - sy))
((dx < 8 && dx > -8 && dy < 8 && dy > -8)) ||
  fail "the settings window is not centred on the main window: main at $mx,$my, settings at $sx,$sy"
hook snapshot settings "$T/settings.png" || fail "no snapshot of the settings window"
[[ -f $T/settings.png && $(corner "$T/settings.png") != "0,0,0" ]] || fail "the settings window's corner is black"

# --- fast typing in the stylesheet editor: every key arrives, in order -------------------
if command -v xdotool >/dev/null; then
  hook eval settings "document.querySelector('.settings-nav-item[data-id=\"appearance\"]').click(); return 1;" >/dev/null
  hook wait settings "document.querySelector('.custom-css-open')" 30 || fail "no Appearance section"
  hook eval settings "document.querySelector('.custom-css-open').click(); return 1;" >/dev/null
  hook wait settings "document.activeElement?.closest('.cm-content')" 30 || fail "the stylesheet editor has no focus"
  settings_id=$(visible_windows --pid "$APP_PID" | tail -n 1)
  xdotool windowfocus "$settings_id"
  typed='.a{color:red}.b{margin:0}.c{padding:1px}0123456789abcdefghijklmnopqrstuvwxyz'
  xdotool type --delay 3 "$typed"
  stored_css() { [[ $(hook eval settings "return localStorage.getItem('sonvex_theme_v2_css');") == "\"$typed\"" ]]; }
  wait_until 60 stored_css ||
    fail "the typed stylesheet did not arrive whole: $(hook eval settings "return localStorage.getItem('sonvex_theme_v2_css');")"
fi
app_stop
finish
