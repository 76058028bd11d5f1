#!/usr/bin/env bash
# plugin-host's installation and theme commands on a private configuration folder,
# with archives from Info-ZIP zip and Python's zipfile.
# Usage: install_commands_test.sh PATH_TO_PLUGIN_HOST
set -u
TOOL=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export XDG_CONFIG_HOME=$T/cfg XDG_CACHE_HOME=$T/cache HOME=$T/home LANG=C.UTF-8
unset APPDATA SONVEX_LOG DISPLAY
CFG=$XDG_CONFIG_HOME/sonvex
PY=/usr/bin/python3
FAILURES=0

fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}
run() {
  "$TOOL" "$@" >"$T/out" 2>"$T/err"
  RC=$?
  OUT=$(<"$T/out")
  ERR=$(<"$T/err")
}
expect() { [[ "$3" == "$2" ]] || fail "$1: got [$3], want [$2]"; }
expect_has() { [[ "$3" == *"$2"* ]] || fail "$1: [$2] not in [$3]"; }
error_line() { grep '^error: ' "$T/err"; }

WAT='(module (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32)))'
manifest() { printf '{"id":"%s","name":"Z","version":"%s","runtime":"wasm","entry":"main.wat"}' "$1" "${2:-1.0.0}"; }

# Hostile names, written as stored by Python's zipfile.
mkdir -p "$T/in" "$HOME"
$PY - "$T/in/hostile.zip" "$(manifest dev.test.zs)" "$WAT" <<'PYEOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("myplugin/plugin.json", sys.argv[2])
    z.writestr("myplugin/main.wat", sys.argv[3])
    for name in ["../evil.so", "myplugin/../../evil2.so", "a\\..\\..\\w.txt", "/abs/x",
                 "C:\\win\\y.txt", "README.md"]:
        z.writestr(zipfile.ZipInfo(name), "x")
PYEOF
run import "$T/in/hostile.zip"
expect "import rc" 0 "$RC"
expect "import" "dev.test.zs" "$OUT"
expect "installed files" "README.md
abs/x
main.wat
plugin.json
win/y.txt" "$(cd "$CFG/plugins/dev.test.zs" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
for name in '../evil.so' 'myplugin/../../evil2.so' 'a\..\..\w.txt'; do
  expect "warning for $name" 1 "$(grep -cF "[plugins] skipping unsafe zip entry $name" "$T/err")"
done
expect "nothing outside" "" "$(find "$T" -name 'evil*' -o -name w.txt)"
expect_has "enabled in the state" '"dev.test.zs":{"enabled":true' "$(tr -d ' \n' <"$CFG/plugin-state.json")"

run import "$T/in/hostile.zip"
expect "again" "error: plugin dev.test.zs already installed" "$(error_line)"

# Stored and ZIP64 archives from Info-ZIP zip; an encrypted later entry.
mkdir -p "$T/src/st" "$T/src/z64" "$T/src/enc"
manifest dev.test.st >"$T/src/st/plugin.json"; printf '%s' "$WAT" >"$T/src/st/main.wat"
manifest dev.test.zf >"$T/src/z64/plugin.json"; printf '%s' "$WAT" >"$T/src/z64/main.wat"
manifest dev.test.enc >"$T/src/enc/plugin.json"; printf '%s' "$WAT" >"$T/src/enc/main.wat"
(cd "$T/src/st" && zip -q -0 "$T/in/stored.zip" plugin.json main.wat)
(cd "$T/src/z64" && zip -q -fz "$T/in/z64.zip" plugin.json main.wat)
(cd "$T/src/enc" && zip -q "$T/in/enc.zip" plugin.json && zip -q -P pw "$T/in/enc.zip" main.wat)
run import "$T/in/stored.zip" + import "$T/in/z64.zip" + preview-zip "$T/in/enc.zip"
expect "stored and zip64 rc" 0 "$RC"
expect "stored, zip64, preview" 'dev.test.st
dev.test.zf
{"id":"dev.test.enc","name":"Z","version":"1.0.0","runtime":"wasm","kind":"utility","capabilities":[]}' "$OUT"
cmp -s "$T/src/z64/main.wat" "$CFG/plugins/dev.test.zf/main.wat" || fail "zip64 contents differ"
[[ -e $CFG/plugins/dev.test.enc ]] && fail "the preview created the plugin folder"
run import "$T/in/enc.zip"
expect "encrypted rc" 1 "$RC"
expect_has "encrypted" "error: zip entry: " "$(error_line)"
[[ -e $CFG/plugins/dev.test.enc ]] && fail "the encrypted archive left its folder"

run import "$T/in/nothing.zip"
expect "missing source" "error: source not found: $T/in/nothing.zip" "$(error_line)"

# Themes.
TH=$T/themes
printf '{"id":"night","controlsThemeColor":false}' >"$T/m.json"
printf 'body{color:red}' >"$T/c.css"
run theme-install "$TH" night "$T/m.json" "$T/c.css" + theme-list "$TH" + theme-get "$TH" night
expect "theme rc" 0 "$RC"
expect "themes" '["night"]
{"css":"body{color:red}","controlsThemeColor":false}' "$OUT"
run theme-install "$TH" "a.b" "$T/m.json" "$T/c.css"
expect "bad theme id" "error: invalid theme id" "$(error_line)"
run theme-remove "$TH" night + theme-remove "$TH" night + theme-list "$TH"
expect "removed" "[]" "$OUT"

if ((FAILURES > 0)); then
  echo "$FAILURES check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
