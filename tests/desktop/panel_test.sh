#!/usr/bin/env bash
# A plugin's panel in a window of its own under a private session: the window opens
# for a fixture plugin, the panel's frame asks for the plugin's configuration
# through the panel bridge and hands the answer to the plugin, and the frame's
# direct call to the native handler is refused and logged.
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT

PLUGIN=$CFG/sonvex/plugins/panel
mkdir -p "$PLUGIN/ui"
printf '%s' '{"id":"dev.t.panel","name":"Panel","version":"1.0.0","runtime":"wasm","entry":"main.wat","kind":"ui",' \
  '"ui":{"route":"panel","label":"Panel","panels":[{"id":"main","label":"Main","entry":"ui/main.html"}]}}' \
  >"$PLUGIN/plugin.json"
# Logs the payload of every message it gets.
cat >"$PLUGIN/main.wat" <<'WAT'
(module
  (import "sonvex" "log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (global $next (mut i32) (i32.const 1024))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $next))
    (global.set $next (i32.add (global.get $next) (i32.add (local.get $n) (i32.const 1))))
    (local.get $p))
  (func (export "dealloc") (param i32 i32))
  (func (export "init") (result i32) (i32.const 0))
  (func (export "handle_message") (param $p i32) (param $n i32) (result i32)
    (i32.store8 (i32.add (local.get $p) (local.get $n)) (i32.const 0))
    (call $log (i32.const 2) (local.get $p))
    (i32.const 0)))
WAT
cat >"$PLUGIN/ui/main.html" <<'HTML'
<p>panel</p>
<script>
window.addEventListener('message', function (event) {
  var d = event.data
  if (!d || d.__sonvex !== 1 || d.id !== 'config') return
  parent.postMessage({ __sonvex: 1, id: 'hand-over', api: 'trigger',
    args: { action: 'got', payload: JSON.stringify(d.value) } }, '*')
})
parent.postMessage({ __sonvex: 1, id: 'config', api: 'get_config', args: {} }, '*')
try {
  window.webkit.messageHandlers.sonvex.postMessage(JSON.stringify({ kind: 'invoke', name: 'exit_app', args: {} }))
} catch (e) {
  console.log('no native handler in the frame: ' + e)
}
</script>
HTML
printf '{"dev.t.panel":{"enabled":true,"config":{"greeting":"hi"}}}' >"$CFG/sonvex/plugin-state.json"

app_start || { fail "the program did not start"; finish; }
expect "open" "null" "$(invoke open_plugin_window '{pluginId: "dev.t.panel", panelId: "main"}')"
panel() { hook windows | grep '"label": "plugin-window-dev-t-panel"'; }
wait_until 60 panel || fail "no panel window: $(hook windows)"
expect_has "panel address" '#/plugin/dev.t.panel/main"' "$(panel)"
wait_until 60 logged '[dev.t.panel] {"greeting":"hi"}' ||
  fail "the configuration did not reach the plugin: $(grep -F 'dev.t.panel' "$LOG")"
wait_until 30 logged 'refused a bridge message without the page token (window plugin-window-dev-t-panel)' ||
  fail "the frame's direct call was not refused: $(grep -F 'dev.t.panel' "$LOG")"
kill -0 "$APP_PID" || fail "the frame's exit_app ended the program"
app_stop
finish
