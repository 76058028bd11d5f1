#!/usr/bin/env bash
# The services the desktop program gives plugins, called through the test hook as
# the plugin host calls them: a global hotkey pressed with xdotool, the refusals of
# a second registration and of a bare modifier, a notification reaching the
# session's notification service, and the one panel window per plugin.
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
command -v xdotool >/dev/null || { echo "SKIP: xdotool is missing"; exit 77; }
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT
app_start || { fail "the program did not start"; finish; }

service() { hook raw "$1"; }
events() { hook raw '{"op":"hotkey_events"}'; }

expect_has "register" '"ok": true' "$(service '{"op":"service","call":"register_hotkey","shortcut":"Ctrl+Alt+Shift+K"}')"
expect_has "second registration" 'hotkey register: ' \
  "$(service '{"op":"service","call":"register_hotkey","shortcut":"shift+control+alt+k"}')"
expect_has "bare modifier" 'hotkey register: ' "$(service '{"op":"service","call":"register_hotkey","shortcut":"Ctrl"}')"
expect_has "two keys" 'hotkey register: ' "$(service '{"op":"service","call":"register_hotkey","shortcut":"Ctrl+K+L"}')"
xdotool key ctrl+alt+shift+k
released() { events | grep -q Released; }
wait_until 30 released || fail "no hotkey events: $(events)"
got=$(events | "$PY" -c 'import json,sys; e=json.load(sys.stdin)["events"]; print("|".join(json.loads(x)["shortcut"] + " " + json.loads(x)["state"] for x in e))')
expect "press then release" "shift+control+alt+KeyK Pressed|shift+control+alt+KeyK Released" "$got"

expect_has "notify" '"ok": true' "$(service '{"op":"service","call":"notify","title":"Hello","body":"from a plugin"}')"
wait_until 30 grep -qxP 'Hello\tfrom a plugin' "$NOTIFY_LOG" || fail "no notification: $(cat "$NOTIFY_LOG")"

expect_has "open" '"ok": true' "$(service '{"op":"service","call":"open_window","plugin":"a.b","panel":"x/y","title":"Tool"}')"
panel() { hook windows | grep '"label": "plugin-window-a-b"'; }
wait_until 30 panel || fail "no panel window"
expect_has "panel address" '"url": "sonvex://app/index.html#/plugin/a.b/x%2Fy"' "$(panel)"
expect_has "again" '"ok": true' "$(service '{"op":"service","call":"open_window","plugin":"a-b","panel":"q","title":"Other"}')"
expect "still one window" 1 "$(hook windows | grep -c '"label": "plugin-window-a-b"')"
expect_has "page kept" '#/plugin/a.b/x%2Fy' "$(panel)"

expect_has "open_url" '"ok": true' "$(service '{"op":"service","call":"open_url","url":"https://example.org/p"}')"
grep -qx 'https://example.org/p' "$OPENED_LOG" || fail "open_url did not reach the opener"
app_stop
finish
