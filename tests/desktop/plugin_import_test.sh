#!/usr/bin/env bash
# A plugin archive imported from the settings window under a private session: the
# file dialog hands over the archive, the preview question (the page's own box) is
# confirmed, and the plugin is then listed enabled.
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
command -v zip >/dev/null || { echo "SKIP: zip is missing"; exit 77; }
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT

SRC=$T/src/dev.t.imported
mkdir -p "$SRC"
printf '%s' '{"id":"dev.t.imported","name":"Imported","version":"1.2.0","runtime":"wasm","entry":"main.wat",' \
  '"author":"Ann","capabilities":["config.read"]}' >"$SRC/plugin.json"
cat >"$SRC/main.wat" <<'WAT'
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func (export "init") (result i32) (i32.const 0))
  (func (export "handle_message") (param i32 i32) (result i32) (i32.const 0)))
WAT
# The archive holds the plugin under a folder of its own, as people zip them.
(cd "$T/src" && zip -qr "$T/Imported.ZIP" dev.t.imported) || { fail "zip failed"; finish; }

export SONVEX_TEST_FILE_DIALOG=$T/Imported.ZIP
app_start || { fail "the program did not start"; finish; }
invoke open_settings_window "{title: 'Settings'}" >/dev/null
wait_until 60 page_ready settings || fail "no settings page"
hook wait settings "window.__sonvex !== undefined" 60 || fail "no bridge in the settings page"
hook eval settings "document.querySelector('.settings-nav-item[data-id=\"plugins\"]').click(); return 1;" >/dev/null
hook click settings "Import .zip" 60 || fail "no import button: $(hook eval settings 'return document.body.innerText')"

# The question is the page's own box, not the web view's.
box='document.querySelector(".message-box-backdrop[data-kind=confirm]")'
hook wait settings "$box" 60 ||
  fail "no preview question: $(hook eval settings "return document.querySelector('.plugins-error')?.textContent ?? null")"
question=$(hook eval settings "return $box.textContent;")
expect_has "the question's title" "Install this plugin?" "$question"
expect_has "the question names the plugin" "Imported" "$question"
hook eval settings "$box.querySelector('.message-box-confirm').click(); return 1;" >/dev/null
listed() {
  invoke list_plugins '{}' settings | "$PY" -c 'import json, sys
sys.exit(0 if any(p.get("id") == "dev.t.imported" and p.get("enabled") for p in json.load(sys.stdin)) else 1)'
}
wait_until 60 listed || fail "not listed enabled: $(invoke list_plugins '{}' settings)"
hook wait settings "document.querySelector('.plugin-card[data-id=\"dev.t.imported\"]')" 60 ||
  fail "no card for the imported plugin"
[[ -f $CFG/sonvex/plugins/dev.t.imported/plugin.json ]] || fail "not unpacked under its id"
logged "confirm: " && fail "a raw confirm box of the web view was shown: $(grep -F 'confirm: ' "$LOG")"
app_stop
finish
