#!/usr/bin/env bash
# The desktop program's plugin commands through sonvex-invoke, with WebAssembly
# plugins in text form written here: the list's records and its retry of a plugin
# that failed at start, enabling against a missing dependency, configuration and
# panel actions reaching a plugin, imports, panel markup and windows, and the
# update check's cache. Nothing here reaches the network.
# Usage: plugins_test.sh SONVEX_INVOKE
. "$(dirname "$0")/../cli/lib.sh" "$1"
INVOKE=$1
PLUGINS=$CFG/plugins

# echo_wat: logs "up" from init and the payload of every message it gets.
echo_wat() {
  cat <<'WAT'
(module
  (import "sonvex" "log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "up\00")
  (global $next (mut i32) (i32.const 1024))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $next))
    ;; one byte more, for the terminating zero the log call needs
    (global.set $next (i32.add (global.get $next) (i32.add (local.get $n) (i32.const 1))))
    (local.get $p))
  (func (export "dealloc") (param i32 i32))
  (func (export "init") (result i32)
    (call $log (i32.const 2) (i32.const 16))
    (i32.const 0))
  (func (export "process") (param i32 i32 i32 f64) (result i32) (i32.const 0))
  (func (export "handle_message") (param $p i32) (param $n i32) (result i32)
    (i32.store8 (i32.add (local.get $p) (local.get $n)) (i32.const 0))
    (call $log (i32.const 2) (local.get $p))
    (i32.const 0)))
WAT
}
# plugin FOLDER MANIFEST: a plugin folder with the echo module as main.wat.
plugin() {
  mkdir -p "$PLUGINS/$1"
  printf '%s' "$2" >"$PLUGINS/$1/plugin.json"
  echo_wat >"$PLUGINS/$1/main.wat"
}
head_of() { printf '"id":"%s","name":"%s","version":"1.0.0","runtime":"wasm","entry":"main.wat"' "$1" "$2"; }

plugin bare "{$(head_of dev.t.bare Bare),\"dependencies\":[]}"
plugin echo "{$(head_of dev.t.echo Echo)}"
plugin half "{$(head_of dev.t.half Half),\"kind\":\"dsp\",\"capabilities\":[\"dsp.node\"],\"dsp\":{}}"
plugin needy "{$(head_of dev.t.needy Needy),\"dependencies\":[{\"id\":\"dev.t.ghost\",\"version\":\"^1\"}]}"
plugin late "{$(head_of dev.t.late Late)}"
rm "$PLUGINS/late/main.wat"
PANELS='[{"id":"main","label":"First","entry":"ui/main.html"},{"id":"main","label":"Second","entry":"ui/second.html"},{"id":"up","label":"Up","entry":"../secret.html"},{"id":"abs","label":"Abs","entry":"/etc/hostname"}]'
SCHEMA='{"fields":[{"key":"gain","fieldType":"number"},{"key":"mode","fieldType":"select","options":[{"value":"a"}]}]}'
plugin panel "{$(head_of dev.t.panel Panel),\"kind\":\"ui\",\"ui\":{\"route\":\"buttons\",\"label\":\"Pad\",\"panels\":$PANELS},\"configSchema\":$SCHEMA}"
mkdir -p "$PLUGINS/panel/ui"
printf '<p>first</p>' >"$PLUGINS/panel/ui/main.html"
printf 'secret' >"$PLUGINS/secret.html"
printf '{"dev.t.echo":{"enabled":true,"config":{}},"dev.t.half":{"enabled":true,"config":{}},"dev.t.late":{"enabled":true,"config":{}}}' \
  >"$CFG/plugin-state.json"

# An archive of one more plugin, named in capitals, and the same bytes under another name.
mkdir -p "$T/zipped"
printf '{%s}' "$(head_of dev.t.zipped Zipped)" >"$T/zipped/plugin.json"
echo_wat >"$T/zipped/main.wat"
(cd "$T/zipped" && zip -q "$T/Zipped.ZIP" plugin.json main.wat) || fail "zip failed"
cp "$T/Zipped.ZIP" "$T/zipped.tar"

# --- one harness, fed line by line ------------------------------------------------
mkfifo "$T/in"
"$INVOKE" - <"$T/in" >"$T/out" 2>"$T/err" &
PIDS+=("$!")
exec 3>"$T/in"
CALLS=0
answered() { (($(grep -cE '^(ok|err) ' "$T/out") >= CALLS)); }
# call NAME [JSON]: makes the call and waits for its answer, in ANSWER.
call() {
  printf '%s %s\n' "$1" "${2:-"{}"}" >&3
  CALLS=$((CALLS + 1))
  wait_for 60 answered || fail "no answer to $1: $(tail -n 3 "$T/err")"
  ANSWER=$(grep -E '^(ok|err) ' "$T/out" | sed -n "${CALLS}p")
}
# record ID: that plugin's record in the last list answer, compact.
record() { jq -c --arg id "$1" '.[] | select(.id == $id)' <<<"${ANSWER#ok }"; }
logs_of() { call get_plugin_logs "{\"id\":\"$1\"}"; }

# --- the list ----------------------------------------------------------------------
call list_plugins
expect "every folder listed" "dev.t.bare dev.t.echo dev.t.half dev.t.late dev.t.needy dev.t.panel" \
  "$(jq -r '[.[].id] | sort | join(" ")' <<<"${ANSWER#ok }")"
expect "bare manifest" '{"id":"dev.t.bare","name":"Bare","version":"1.0.0","runtime":"wasm","kind":"utility","platforms":[],"capabilities":[],"enabled":false,"loaded":false,"dspNode":false}' \
  "$(record dev.t.bare)"
expect "states after dsp" '{"id":"dev.t.half","name":"Half","version":"1.0.0","runtime":"wasm","kind":"dsp","platforms":[],"capabilities":["dsp.node"],"dsp":{"insertAfter":null,"first":false,"frameSize":null,"realtimeSafe":false,"allowMultipleNodes":false},"enabled":true,"loaded":true,"dspNode":true}' \
  "$(record dev.t.half)"
expect "ui and schema" "{\"id\":\"dev.t.panel\",\"name\":\"Panel\",\"version\":\"1.0.0\",\"runtime\":\"wasm\",\"kind\":\"ui\",\"platforms\":[],\"capabilities\":[],\"ui\":{\"route\":\"buttons\",\"label\":\"Pad\",\"entry\":null,\"panels\":[{\"id\":\"main\",\"label\":\"First\",\"entry\":\"ui/main.html\",\"sidebar\":true},{\"id\":\"main\",\"label\":\"Second\",\"entry\":\"ui/second.html\",\"sidebar\":true},{\"id\":\"up\",\"label\":\"Up\",\"entry\":\"../secret.html\",\"sidebar\":true},{\"id\":\"abs\",\"label\":\"Abs\",\"entry\":\"/etc/hostname\",\"sidebar\":true}]},\"enabled\":false,\"loaded\":false,\"dspNode\":false,\"configSchema\":{\"fields\":[{\"key\":\"gain\",\"fieldType\":\"number\",\"label\":null,\"description\":null,\"default\":null,\"min\":null,\"max\":null,\"step\":null,\"options\":[]},{\"key\":\"mode\",\"fieldType\":\"select\",\"label\":null,\"description\":null,\"default\":null,\"min\":null,\"max\":null,\"step\":null,\"options\":[{\"value\":\"a\",\"label\":null}]}]}}" \
  "$(record dev.t.panel)"
expect "dependencies written" '[{"id":"dev.t.ghost","version":"^1","optional":false}]' \
  "$(record dev.t.needy | jq -c .dependencies)"

# The plugin that failed at start is tried again by each list until it loads.
late=$(record dev.t.late)
expect_has "retry failure" '"enabled":true,"loaded":false,"dspNode":false,"error":"' "$late"
echo_wat >"$PLUGINS/late/main.wat"
call list_plugins
expect "retry success, still unloaded" '{"enabled":true,"loaded":false}' "$(record dev.t.late | jq -c '{enabled,loaded,error}|del(.[]|nulls)')"
call list_plugins
expect "loaded on the next list" 'true' "$(record dev.t.late | jq -c .loaded)"
expect "no error once loaded" 'null' "$(record dev.t.late | jq -c .error)"

call get_plugin_sync_status
expect "sync status" 'ok {"deviceConnected":false,"transportReady":false}' "$ANSWER"

# --- enabling with a missing dependency: the host's text; the chain keeps the loaded node
call set_plugin_enabled '{"id":"dev.t.needy","enabled":true}'
expect "missing dependency" 'err "plugin runtime error: dependency dev.t.ghost is not installed (required by dev.t.needy)"' "$ANSWER"
call get_audio_settings
expect "chain after the refusal" '["AEC","Plugin:dev.t.half","NoiseReduction"]' "$(jq -c '.processingChain[0:3]' <<<"${ANSWER#ok }")"

# --- configuration and panel actions reach the plugin ----------------------------------
call set_plugin_config '{"id":"dev.t.echo","key":"gain","value":0.5}'
expect "set config" "ok null" "$ANSWER"
call get_plugin_config '{"id":"dev.t.echo"}'
expect "get config" 'ok {"gain":0.5}' "$ANSWER"
call get_plugin_config '{"id":"dev.t.bare"}'
expect "no saved config" 'ok {}' "$ANSWER"
while IFS='|' read -r name payload want; do
  [[ -z $name ]] && continue
  call plugin_trigger "{\"pluginId\":\"dev.t.echo\",\"action\":\"ping\"$payload}"
  expect "trigger $name" "ok null" "$ANSWER"
  logs_of dev.t.echo
  expect "payload $name" "$want" "$(jq -r '.[-1]' <<<"${ANSWER#ok }")"
done <<'TABLE'
absent||[INFO] {"action":"ping"}
null|,"payload":null|[INFO] {"action":"ping"}
empty|,"payload":""|[INFO] {"action":"ping"}
not JSON|,"payload":"not json {"|[INFO] not json {
TABLE
logs_of dev.t.echo
expect "log order" '["[INFO] up","[INFO] {\"key\":\"gain\",\"value\":0.5}"]' "$(jq -c '.[0:2]' <<<"${ANSWER#ok }")"
call plugin_trigger '{"pluginId":"dev.t.bare","action":"ping"}'
expect "trigger of an unloaded plugin" "ok null" "$ANSWER"
logs_of dev.t.none
expect "logs of an unknown id" "ok []" "$ANSWER"

# --- imports -----------------------------------------------------------------------
call preview_plugin_zip "{\"zipPath\":\"$T/Zipped.ZIP\"}"
expect "preview" 'ok {"id":"dev.t.zipped","name":"Zipped","version":"1.0.0","runtime":"wasm","kind":"utility","capabilities":[]}' "$ANSWER"
call import_plugin "{\"source\":\"$T/zipped.tar\"}"
expect "other extension" 'err "unsupported source: expected a directory or a .zip file"' "$ANSWER"
call import_plugin "{\"source\":\"$T/none.zip\"}"
expect "missing source" "err \"source not found: $T/none.zip\"" "$ANSWER"
call import_plugin "{\"source\":\"$T/Zipped.ZIP\"}"
expect "capital extension" 'ok "dev.t.zipped"' "$ANSWER"
call list_plugins
expect "imported and enabled" '{"enabled":true,"loaded":true}' "$(record dev.t.zipped | jq -c '{enabled,loaded}')"
call uninstall_plugin '{"id":"dev.t.zipped"}'
expect "uninstall" "ok null" "$ANSWER"
[[ ! -e $PLUGINS/dev.t.zipped ]] || fail "the uninstalled folder is still there"

# --- panels, icons, downloads, windows -----------------------------------------------
while IFS='|' read -r name panel want; do
  [[ -z $name ]] && continue
  call get_plugin_panel "{\"pluginId\":\"dev.t.panel\",\"panelId\":\"$panel\"}"
  expect "panel $name" "$want" "$ANSWER"
done <<'TABLE'
first of two with one id|main|ok "<p>first</p>"
traversal|up|err "path traversal not allowed: ../secret.html"
absolute path|abs|err "absolute path not allowed: /etc/hostname"
unknown panel|zz|err "unknown panel zz"
TABLE
call get_plugin_panel '{"pluginId":"dev.t.none","panelId":"main"}'
expect "panel of an unknown plugin" 'err "unknown plugin dev.t.none"' "$ANSWER"
call get_plugin_panel_icons '{"id":"dev.t.none"}'
expect "icons of an unknown id" "ok {}" "$ANSWER"
call cancel_plugin_download '{"id":"dev.t.none"}'
expect "cancel without a download" "ok null" "$ANSWER"

windows() { grep -c '^window ' "$T/out"; }
call open_plugin_window '{"pluginId":"dev.t.none","panelId":"main"}'
expect "window of an unknown plugin" 'err "unknown plugin dev.t.none"' "$ANSWER"
expect "nothing opened" 0 "$(windows)"
while IFS='|' read -r name plugin panel title; do
  [[ -z $name ]] && continue
  call open_plugin_window "{\"pluginId\":\"$plugin\",\"panelId\":\"$panel\"}"
  expect "window $name" "ok null" "$ANSWER"
  expect "title $name" "window {\"plugin\":\"$plugin\",\"panel\":\"$panel\",\"title\":\"$title\"}" \
    "$(grep '^window ' "$T/out" | tail -n 1)"
done <<'TABLE'
two panels with one id|dev.t.panel|main|Panel · First
unlisted panel|dev.t.panel|zz|Panel · zz
plugin without ui|dev.t.bare|x/y|Bare · x/y
TABLE

# --- the update check and its cache ------------------------------------------------------
call get_cached_plugin_updates
expect "no check yet" "ok null" "$ANSWER"
call check_plugin_updates
expect "nothing to check" "ok []" "$ANSWER"
call get_cached_plugin_updates
expect "cached check" "ok []" "$ANSWER"
call update_plugin '{"id":"dev.t.bare"}'
expect "update without an address" 'err "plugin dev.t.bare declares no updateUrl"' "$ANSWER"
call install_plugin_from_url '{"id":"../x","zipUrl":"http://127.0.0.1:9/x.zip"}'
expect "market id refused" 'err "invalid plugin id \"../x\""' "$ANSWER"
exec 3>&-

# --- the plugins folder is made when missing -------------------------------------------
APPDATA=$T/fresh "$INVOKE" open_plugins_dir >"$T/fresh.out" 2>"$T/fresh.err"
expect "plugins folder" "open \"$T/fresh/sonvex/plugins\"
ok \"$T/fresh/sonvex/plugins\"" "$(cat "$T/fresh.out")"
[[ -d $T/fresh/sonvex/plugins ]] || fail "the plugins folder was not made"
finish
