#!/usr/bin/env bash
# The desktop program under a private session: start-up and its log, the bridge and
# its refusals, navigation, the tray through a real StatusNotifier host, the window
# commands, the settings window and the spectrum, a second instance, and the exit
# command while streaming.
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT

# --- no display -----------------------------------------------------------------
out=$(env -u DISPLAY "$APP" 2>&1)
expect "no display exit code" 1 "$?"
expect "no display text" "error: cannot open the display" "$out"

# --- start-up ---------------------------------------------------------------------
app_start || { fail "the program did not start"; finish; }
wait_until 30 logged "GUI mode lock acquired" || fail "no lock line"
grep -qE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[mode\]\[INFO\] GUI mode lock acquired$' "$LOG" ||
  fail "lock line not in the log's form: $(grep 'mode lock' "$LOG")"
grep -q "GUI mode lock acquired" "$T/app.out" || fail "the log does not reach standard output"
wait_until 60 logged "[plugins] startup update check: everything up to date" || fail "no update check line"
expect "lock holder" "\"gui\"" "$("$PY" -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["mode"]))' "$CFG/sonvex/mode.lock")"

# --- the bridge -------------------------------------------------------------------
expect_has "a command answers" '"hex":' "$(invoke get_system_accent_color)"
expect "unknown command" '{"error": "Command nope not found"}' "$(invoke nope)"
expect "argument refusal is a string" '"string"' \
  "$(hook eval main "try { await window.__sonvex.invoke('set_mute_state', {}); } catch (e) { return typeof e; }")"
expect "unknown shell operation" '"unknown shell operation nope"' \
  "$(hook eval main "try { await window.__sonvex.shell('nope', {}); } catch (e) { return e; }")"
expect "bad event name" '"invalid event name \"bad name\""' \
  "$(hook eval main "try { await window.__sonvex.emit('bad name', 1); } catch (e) { return e; }")"
hook eval main "window.__echo = null; window.__sonvex.listen('test-echo', (p) => window.__echo = p); await window.__sonvex.emit('test-echo', {a: [1, 'x']}, 'main'); return 1;" >/dev/null
hook wait main "window.__echo && window.__echo.a[1] === 'x'" 30 || fail "an event from the page did not come back"
# A frame without the token (as a plugin panel's iframe would send) is refused, logged once.
for _ in 1 2; do
  hook eval main "try { await window.webkit.messageHandlers.sonvex.postMessage(JSON.stringify({kind: 'invoke', name: 'exit_app', args: {}})); } catch (e) {} return 1;" >/dev/null
done
expect "one refusal line" 1 "$(grep -c 'refused a bridge message without the page token (window main)' "$LOG")"
kill -0 "$APP_PID" || fail "a tokenless exit_app ended the program"
expect "the token is not readable" '"undefined"' "$(hook eval main 'return typeof window.__sonvex.token;')"

# --- navigation -------------------------------------------------------------------
hook eval main "window.open('https://example.org/new'); return 1;" >/dev/null
wait_until 30 grep -qx 'https://example.org/new' "$OPENED_LOG" || fail "window.open did not reach the opener"
hook eval main "window.open('file:///etc/passwd'); location.href = 'https://example.org/away'; return 1;" >/dev/null
hook eval main "return 1;" >/dev/null
expect_has "page stays" '"url": "sonvex://app/' "$(hook windows | grep '"label": "main"')"
grep -q 'passwd\|away' "$OPENED_LOG" && fail "a file: or plain navigation went to the opener"

# --- tray -------------------------------------------------------------------------
expect "tooltip" "Sonvex Desktop" "$(tray title)"
# The main window's page has pushed its state by now: the window is shown, nothing streams.
expect "menu of the shown window" "Hide App|Start Streaming|-|Switch to CLI Mode|Switch to TUI Mode|-|Exit" \
  "$(tray menu | paste -sd'|')"
invoke set_tray_state '{state: {windowVisible: true, isStreaming: true}}' >/dev/null
expect "state flips the texts" "Hide App|Stop Streaming|-|Switch to CLI Mode|Switch to TUI Mode|-|Exit" \
  "$(tray menu | paste -sd'|')"
STRINGS="tooltip: 'Tip', show: 'S', hide: 'H', start: 'Go', stop: 'Halt', switchCli: 'C', switchTui: 'T'"
expect_has "missing key refused" "missing field \`exit\`" "$(invoke set_tray_strings "{strings: {$STRINGS}}")"
expect "old texts stay" "Sonvex Desktop" "$(tray title)"
rebuilds() { hook raw '{"op":"tray"}' | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["rebuilds"])'; }
before=$(rebuilds)
invoke set_tray_strings "{strings: {$STRINGS, exit: 'Quit'}}" >/dev/null
invoke set_tray_strings "{strings: {$STRINGS, exit: 'Quit'}}" >/dev/null
expect "same strings rebuild twice" $((before + 2)) "$(rebuilds)"
expect "new texts" "Tip|H|Halt|-|C|T|-|Quit" "$(tray title)|$(tray menu | paste -sd'|')"
hook eval main "window.__trayActions = []; window.__sonvex.listen('tray-action', (a) => window.__trayActions.push(a)); return 1;" >/dev/null
tray click "C"
tray secondary
hook wait main "window.__trayActions.length >= 2" 30 || fail "tray actions did not reach the page"
expect "tray actions" '["switch_cli", "show"]' "$(hook eval main 'return window.__trayActions;')"
logged "[tray][INFO] menu event: switch_cli" || fail "no menu event line"

# --- window commands ----------------------------------------------------------------
expect "blur" "false" "$(invoke set_window_blur '{regions: [[1, 2, 3, 4, 5]]}')"
expect "shadow" "false" "$(invoke set_window_shadow '{radius: null}')"
expect "layout" "null" "$(invoke apply_macos_window_layout "{mode: 'Pocket'}")"
logged '[sonvex::macos_window][WARN] unknown window layout "Pocket", using the full one' || fail "no layout warning"
invoke hide_main_window >/dev/null
expect_has "hidden" '"visible": false' "$(hook windows | grep '"label": "main"')"
invoke show_main_window >/dev/null
expect_has "shown" '"visible": true' "$(hook windows | grep '"label": "main"')"

# --- settings window and the spectrum --------------------------------------------------
PORT=18554
expect "start" "\"Server started on port $PORT\"" \
  "$(invoke start_server "{port: $PORT, mode: 'wifi', bindAddress: '127.0.0.1'}")"
invoke open_settings_window "{title: 'Settings'}" >/dev/null
wait_until 60 page_ready settings || fail "no settings page"
hook wait settings "window.__sonvex !== undefined" 60 || fail "no bridge in the settings page"
hook eval settings "window.__shown = 0; window.__sonvex.listen('settings-window-shown', () => window.__shown++); return 1;" >/dev/null
invoke open_settings_window "{title: 'Other'}" >/dev/null
hook wait settings "window.__shown === 1" 30 || fail "no settings-window-shown on the second open"
expect "one settings window" 1 "$(hook windows | grep -c '"label": "settings"')"
invoke set_spectrum_streaming '{enabled: true}' >/dev/null
hook eval main "window.__spectra = 0; window.__levels = 0; window.__sonvex.listen('audio-spectrum', () => window.__spectra++); window.__sonvex.listen('audio-level', () => window.__levels++); return 1;" >/dev/null
nsenter -t "$APP_PID" -n "$SIM" --port "$PORT" --duration 60 >"$T/phone.out" 2>&1 &
SIM_PID=$!
P+=("$SIM_PID")
hook wait main "window.__spectra >= 3" 60 || fail "no spectrum events"
hook eval settings "await window.__sonvex.shell('window_hide', {}); return 1;" >/dev/null
spectra=$(hook eval main 'return window.__spectra;')
hook wait main "window.__spectra >= $spectra + 3" 60 || fail "hiding the settings window stopped the spectrum"
hook eval settings "setTimeout(() => window.__sonvex.shell('window_destroy', {}), 0); return 1;" >/dev/null
wait_until 30 sh -c "! "$PY" '$SESSION_DIR/hook.py' --socket '$T/hook.sock' windows | grep -q '\"settings\"'" ||
  fail "the settings window was not destroyed"
spectra=$(hook eval main 'return window.__spectra;')
levels=$(hook eval main 'return window.__levels;')
hook wait main "window.__levels >= $levels + 10" 60 || fail "levels stopped"
after=$(hook eval main 'return window.__spectra;')
((after <= spectra + 1)) || fail "spectrum went on after the settings window was destroyed ($spectra -> $after)"

# --- a second instance ---------------------------------------------------------------
# It hands over to the running one and ends; the lock stays the first one's.
in_ns env SONVEX_TEST_HOOK="$T/hook2.sock" timeout 120 "$APP" --minimized >"$T/app2.out" 2>&1
expect "second instance exit code" 0 "$?"
expect "second instance says" "Sonvex is already running; its window was brought forward" "$(tail -n 1 "$T/app2.out")"
[[ -e $T/hook2.sock ]] && fail "the second instance started a program of its own"
wait_until 30 logged "another launch asked for the window" || fail "the first instance was not asked"
expect "lock holder after the second launch" "\"gui\"" "$("$PY" -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["mode"]))' "$CFG/sonvex/mode.lock")"
FIRST_PID=$APP_PID

# --- exit while streaming ----------------------------------------------------------------
hook eval main "window.__sonvex.invoke('exit_app', {}); return 1;" >/dev/null 2>&1
wait "$FIRST_PID"
expect "exit code" 0 "$?"
[[ -e $CFG/sonvex/mode.lock ]] && fail "the lock file is still there"
stopped=$(grep -n '\[Server\] stopped' "$LOG" | tail -n 1 | cut -d: -f1)
leaving=$(grep -n 'exit_app: stopping application' "$LOG" | tail -n 1 | cut -d: -f1)
[[ -n $stopped && -n $leaving && $stopped -lt $leaving ]] || fail "the server was not stopped before the exit"
logged "Output thread did not stop" && fail "the output thread missed its stop"
finish
