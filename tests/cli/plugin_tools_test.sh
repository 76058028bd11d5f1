#!/usr/bin/env bash
# The plugin developer tools of sonvex-cli, as a plugin author meets them: create
# a project from each template, validate, install, list, enable, package (checked
# with unzip, zipinfo and Python's zipfile), bump and the dev loop; then serve
# loads what was installed, and a reinstall while serve has the plugin's library
# loaded leaves that program running. The serve part runs in a network namespace
# of its own and is skipped without one; cargo builds run only where installed.
# Usage: plugin_tools_test.sh SONVEX_CLI HOST_TEST_PLUGINS_DIR
if [[ -z "${SONVEX_IN_NETNS:-}" ]] && unshare -n true 2>/dev/null; then
  exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
# cargo through rustup needs the real home's toolchains.
export RUSTUP_HOME=${RUSTUP_HOME:-$HOME/.rustup} CARGO_HOME=${CARGO_HOME:-$HOME/.cargo}
. "$(dirname "$0")/lib.sh" "$1"
HOST_PLUGINS=$2
PORT=18594
W=$T/work
mkdir -p "$W" "$T/empty-bin"
cd "$W" || exit 1

# --- usage errors run nothing ---------------------------------------------------
for words in "plugin" "plugin validate" "plugin create dev.test.x --kind foo" \
  "plugin create dev.test.x --runtime x" "plugin create dev.test.x --lang c" "plugin dev gain -i abc"; do
  # shellcheck disable=SC2086
  run $words
  expect "$words rc" 2 "$RC"; expect "$words out" "" "$OUT"
done
[[ -z "$(ls -A "$W")" ]] || fail "a usage error wrote files: $(ls -A "$W")"

# --- the text template, validated and installed -----------------------------------
run plugin create dev.test.gain --lang wat
expect "create rc" 0 "$RC"
size=$(stat -c %s gain/main.wasm 2>/dev/null)
expect "create out" "  compiled main.wat -> main.wasm ($size bytes)
created wasm plugin skeleton in gain/  
  next: \`sonvex-cli plugin dev gain\` (watch) or \`sonvex-cli plugin install gain\`" "$OUT"
expect "create files" "README.md main.wasm main.wat panel.html plugin.json" "$(ls gain | tr '\n' ' ' | sed 's/ $//')"
wasm-validate gain/main.wasm || fail "wasm-validate refused main.wasm"
objdump=$(wasm-objdump -x gain/main.wasm)
for name in '<sonvex.log>' '<sonvex.get_config>' '<sonvex.set_config>' '<sonvex.set_panel_icon>' \
  '"memory"' '"alloc"' '"dealloc"' '"api_version"' '"init"' '"process"' '"handle_message"' '"deinit"'; do
  expect_has "module has $name" "$name" "$objdump"
done
manifest_field() { python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))[sys.argv[2]]))' "$1" "$2"; }
expect "manifest id" '"dev.test.gain"' "$(manifest_field gain/plugin.json id)"
expect "manifest name" '"gain"' "$(manifest_field gain/plugin.json name)"
expect "manifest kind" '"utility"' "$(manifest_field gain/plugin.json kind)"
expect "manifest capabilities" '["config.read", "config.write"]' "$(manifest_field gain/plugin.json capabilities)"

run plugin validate gain --json
expect "validate json rc" 0 "$RC"
expect "validate json" '{"ok":true,"id":"dev.test.gain","name":"gain","version":"1.0.0","runtime":"wasm","kind":"utility","capabilities":["config.read","config.write"],"platforms":["linux","windows","macos"],"arches":[],"entry":"gain/main.wasm","entryExists":true}' "$OUT"
run plugin validate gain
expect "validate rc" 0 "$RC"
expect "validate" "OK  id=dev.test.gain name=gain version=1.0.0 runtime=Wasm
    capabilities=[\"config.read\", \"config.write\"]
    kind=Utility platforms=[\"linux\", \"windows\", \"macos\"] arches=[]
    entry=gain/main.wasm (exists)" "$OUT"

run plugin list
expect "list without folder" "(插件目录不存在: $CFG/plugins)" "$OUT"
run plugin install gain
expect "install rc" 0 "$RC"
expect "install" "installed dev.test.gain v1.0.0 -> $CFG/plugins/dev.test.gain (5 files)
  installed disabled: enable it with \`sonvex-cli plugin enable dev.test.gain\`" "$OUT"
run plugin enable no.such.id
expect "unknown enable rc" 1 "$RC"; expect "unknown enable" "error: unknown plugin: no.such.id" "$ERR"
[[ -e $CFG/plugin-state.json ]] && fail "a refused enable wrote the state file"
run plugin enable dev.test.gain
expect "enable rc" 0 "$RC"; expect "enable" "已启用插件: dev.test.gain" "$OUT"
run plugin list
expect_has "list row" "$(printf '%-45s %-10s %-8s %s' dev.test.gain 1.0.0 wasm 启用)" "$OUT"
expect_has "list footer" "共 1 个插件" "$OUT"

# --- package ---------------------------------------------------------------------
run plugin package gain
expect "package rc" 0 "$RC"; expect "package" "packed 5 entries -> dev.test.gain.zip" "$OUT"
expect "unzip -Z1" "README.md main.wasm main.wat panel.html plugin.json" \
  "$(unzip -Z1 dev.test.gain.zip | sort | tr '\n' ' ' | sed 's/ $//')"
unzip -tq dev.test.gain.zip >/dev/null || fail "unzip -t found faults"
zipinfo dev.test.gain.zip | grep -F 'plugin.json' | grep -qE '^-rw-r--r-- .* def. 80-Jan-01 00:00 plugin.json$' ||
  fail "zipinfo: $(zipinfo dev.test.gain.zip)"
python3 - dev.test.gain.zip <<'PY' || fail "zipfile found other dates or modes"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist():
        assert i.date_time == (1980, 1, 1, 0, 0, 0), (i.filename, i.date_time)
        assert i.external_attr >> 16 == 0o100644, (i.filename, oct(i.external_attr >> 16))
        assert i.compress_type == zipfile.ZIP_DEFLATED, i.filename
PY

# --- bump --------------------------------------------------------------------------
run plugin bump gain
expect "bump" "bumped 1.0.0 -> 1.0.1 in gain/plugin.json
  tip: \`sonvex-cli plugin package gain\` to repackage" "$OUT"
python3 -c 'import json,sys; t=open("gain/plugin.json").read(); m=json.loads(t); assert list(m)==sorted(m) and t.endswith("}\n") and "\n  \"apiVersion\": 1," in t' ||
  fail "bumped file: $(cat gain/plugin.json)"
cp gain/plugin.json "$T/bumped.json"
run plugin bump gain 2.0
expect "bad bump rc" 1 "$RC"; expect_has "bad bump" "error: invalid version 2.0: " "$ERR"
cmp -s gain/plugin.json "$T/bumped.json" || fail "a refused bump changed plugin.json"

# --- every kind of the text template validates and packages as created -------------
for kind in dsp ui; do
  run plugin create "dev.test.k$kind" --lang wat --kind "$kind"
  expect "$kind create rc" 0 "$RC"
  run plugin validate "k$kind"
  expect "$kind validate rc" 0 "$RC"
  run plugin package "k$kind" -o "$T/k$kind.zip"
  expect "$kind package rc" 0 "$RC"
done

# --- the Rust and native templates -----------------------------------------------
PATH=$T/empty-bin "$CLI" plugin create dev.test.rusty >"$T/out" 2>"$T/err"
expect "rust rc" 0 "$?"
expect_has "rust skip" "  cargo not found: install cargo and libstd-rust-dev-wasm32 (Debian, Rust 1.63 or later), or Rust with rustup and \`rustup target add wasm32-unknown-unknown\`" "$(<"$T/out")"
expect_has "rust skip created" "created wasm plugin skeleton in rusty/" "$(<"$T/out")"
expect "rust files" ".cargo Cargo.toml README.md panel.html plugin.json src" "$(ls -A rusty | tr '\n' ' ' | sed 's/ $//')"
if command -v cargo >/dev/null; then
  run plugin create dev.test.rusted
  expect "rust with cargo rc" 0 "$RC"
  [[ "$OUT" == *"  compiled src/lib.rs -> main.wasm ("* || "$OUT" == *"target of "*" is not installed: install libstd-rust-dev-wasm32"* ]] ||
    fail "rust with cargo: $OUT"
fi
run plugin create dev.test.native --runtime native --lang wat --out nat
expect "native rc" 0 "$RC"
expect_has "native notice" "- Expected: native.so / native.dylib / native.dll
- NOT: libnative.so" "$OUT"
expect "native entry" '"native"' "$(manifest_field nat/plugin.json entry)"
NATIVE_BUILT=""
if command -v cargo >/dev/null && (cd nat && cargo build --release --offline -q) >"$T/cargo.log" 2>&1; then
  cp nat/target/release/libsonvex_example_mynative.so nat/native.so && NATIVE_BUILT=1
  run plugin install nat
  expect "native install rc" 0 "$RC"
  run plugin enable dev.test.native
elif command -v cargo >/dev/null; then
  fail "the native template did not build: $(cat "$T/cargo.log")"
fi

# --- dev loop ------------------------------------------------------------------------
mkdir -p broken && printf '{' >broken/plugin.json
run plugin dev broken
expect "dev broken rc" 1 "$RC"; [[ "$OUT" == *watching* ]] && fail "a broken project was watched"
"$CLI" plugin dev gain -i 0 >"$T/dev.out" 2>"$T/dev.err" &
DEV=$!
PIDS+=("$DEV")
devsaid() { grep -qF -- "$1" "$T/dev.out"; }
wait_for 60 devsaid "watching gain every 300ms ... (edit files, changes auto-install; Ctrl+C to stop)" ||
  fail "dev did not start: $(cat "$T/dev.out" "$T/dev.err")"
touch -d '+1 hour' gain/main.wat
wait_for 60 devsaid "-- change detected, reinstalling --" || fail "dev missed a change: $(cat "$T/dev.out")"
kill "$DEV"

# --- serve loads the installed plugins; a reinstall under it ---------------------------
if [[ -n "${SONVEX_IN_NETNS:-}" ]]; then
  mkdir -p lib && cp "$HOST_PLUGINS/hello/plugin.json" "$HOST_PLUGINS/hello/plugin.so" lib/
  run plugin install lib
  run plugin enable dev.test.hello
  env --default-signal=INT,TERM SONVEX_LOG=info "$CLI" serve --port "$PORT" --bind 127.0.0.1 \
    >"$T/serve.out" 2>"$T/serve.err" &
  SERVE=$!
  PIDS+=("$SERVE")
  logged() { grep -qF -- "$1" "$T/serve.err"; }
  wait_for 90 logged "[info] [plugins] enabled dev.test.gain" || fail "gain not enabled: $(cat "$T/serve.err")"
  wait_for 30 logged "[info] [plugins] enabled dev.test.hello" || fail "hello not enabled"
  if [[ -n $NATIVE_BUILT ]]; then
    wait_for 30 logged "[info] [plugins] enabled dev.test.native" || fail "the built native template did not load"
    logged "dev.test.native initialized" || fail "no line from the native template's init"
  fi
  # Another library's bytes where the loaded one lay: rewriting it in place would
  # pull the code from under the running program.
  cp "$HOST_PLUGINS/k/plugin.so" lib/plugin.so
  run plugin install lib
  expect "reinstall under serve" 0 "$RC"
  cmp -s "$CFG/plugins/dev.test.hello/plugin.so" lib/plugin.so || fail "the reinstall did not replace the library"
  kill -0 "$SERVE" 2>/dev/null || fail "serve died on the reinstall"
  kill -INT "$SERVE"
  ended() { ! kill -0 "$SERVE" 2>/dev/null; }
  wait_for 60 ended || fail "serve did not end"
  wait "$SERVE"
  expect "serve rc after the reinstall" 0 "$?"
  logged "[dev.test.hello] deinit" || fail "the loaded library's deinit did not run: $(cat "$T/serve.err")"
else
  skip_part serve "cannot create a network namespace"
fi

finish
