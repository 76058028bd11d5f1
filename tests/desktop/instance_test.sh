#!/usr/bin/env bash
# One program per session and closing without a tray: in a session with no
# StatusNotifier host the close dialog offers "Minimize" and closing minimises (the
# request reaches X as WM_CHANGE_STATE) instead of hiding the window; once a host
# appears, the dialog says "Hide to Tray" again and closing hides. A second launch,
# with the window hidden and with it shown, brings the running window forward and
# exits 0 without starting a second program.
# SONVEX_BINARY_DIR names the build (its bin/sonvex).
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
command -v xev >/dev/null || { echo "SKIP: xev is missing"; exit 77; }
SESSION_TRAY=0 session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT
# What the window system is asked: iconify requests go to the root window.
xev -root -event substructure >"$T/xev.log" 2>&1 &
P+=($!)
app_start || { fail "the program did not start"; finish; }
main_returning_en || fail "the main page did not reload"

tray_shown() { hook eval main "return await window.__sonvex.shell('tray_is_available', {});"; }
main_visible() { hook windows | grep -q '"label": "main", "visible": true'; }
main_hidden() { hook windows | grep -q '"label": "main", "visible": false'; }
hide_button='document.querySelector("[data-dialog=close] [data-action=hide]")'
ask_close() {
  hook eval main "localStorage.removeItem('sonvex_remember_close_action');
    await window.__sonvex.emit('main-window-close-requested', null, 'main'); return 1;" >/dev/null
  hook wait main "$hide_button !== null" 30
}

# --- no tray host ---------------------------------------------------------------------------
expect "no tray host" false "$(tray_shown)"
wait_until 30 logged "no tray host on the session bus; closing minimises" || fail "no warning about the missing tray host"
ask_close || fail "no close dialog"
expect "the dialog's choice without a tray" '"Minimize"' "$(hook eval main "return $hide_button.textContent.trim();")"
iconify_requests() { grep -c WM_CHANGE_STATE "$T/xev.log"; }
before=$(iconify_requests)
hook eval main "$hide_button.click(); return 1;" >/dev/null
wait_until 30 test "$(iconify_requests)" -gt "$before" || fail "closing did not minimise the window"
main_visible || fail "the window was hidden with no tray to bring it back"

# --- a tray host appears ------------------------------------------------------------------
tray_host_start || fail "the fake tray host did not start"
tray_is_shown() { [[ $(tray_shown) == true ]]; }
wait_until 30 tray_is_shown || fail "the shell did not see the tray host"
ask_close || fail "no close dialog with a tray"
hook wait main "$hide_button.textContent.trim() === 'Hide to Tray'" 30 ||
  fail "the dialog's choice with a tray: $(hook eval main "return $hide_button.textContent.trim();")"
hook eval main "$hide_button.click(); return 1;" >/dev/null
wait_until 30 main_hidden || fail "closing with a tray did not hide the window"

# --- a second launch --------------------------------------------------------------------------
second() {
  in_ns env SONVEX_TEST_HOOK="$T/hook2.sock" timeout 120 "$APP" --minimized >"$T/second.out" 2>&1
}
asked() { grep -c "another launch asked for the window" "$LOG"; }
second
expect "second launch, hidden window: exit code" 0 "$?"
expect "second launch says" "Sonvex is already running; its window was brought forward" "$(tail -n 1 "$T/second.out")"
[[ -e $T/hook2.sock ]] && fail "the second launch started a program of its own"
expect "asked once" 1 "$(asked)"
wait_until 30 main_visible || fail "the hidden window did not come forward"
hook wait main "document.documentElement.dataset.view === 'app'" 30 || fail "the page is gone"
second
expect "second launch, shown window: exit code" 0 "$?"
expect "asked twice" 2 "$(asked)"
main_visible || fail "the shown window went away"
kill -0 "$APP_PID" || fail "the first program ended"
app_stop
finish
