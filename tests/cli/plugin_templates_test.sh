#!/usr/bin/env bash
# The three project templates built by Debian's own tool chains, as a plugin author
# on Debian 12 meets them: Rust 1.63 with libstd-rust-dev-wasm32, wabt's assembler
# inside the program, gcc as Rust's linker. Each is created (which builds it),
# validated, packaged and installed; its process runs on a stereo block under a
# bounds check (plugin memory after the block for WebAssembly, valgrind for the
# native library), and the broken form that reads samples as frames is caught. A
# template-sized biquad must fit its fuel budget; a missing wasm32 target and a
# failing build name what to do; `plugin dev` rebuilds.
# Usage: plugin_templates_test.sh SONVEX_CLI PLUGIN_HOST
. "$(dirname "$0")/lib.sh" "$1"
PLUGIN_HOST=$2
HERE=$(cd "$(dirname "$0")" && pwd)
FIXTURES=$HERE/plugin_author

# Debian's tool chain, never one from rustup that may come first on the PATH.
for need in /usr/bin/cargo /usr/bin/rustc /usr/bin/wasm-validate /usr/bin/valgrind \
  /usr/lib/rustlib/wasm32-unknown-unknown/lib; do
  [[ -e $need ]] || fail "$need is missing: ./dev setup test installs Debian's rustc, cargo, libstd-rust-dev-wasm32, wabt and valgrind"
done
((FAILURES == 0)) || finish
unset RUSTC RUSTUP_TOOLCHAIN RUSTUP_HOME RUSTFLAGS CARGO_TARGET_DIR CARGO_BUILD_TARGET
export CARGO_HOME=$T/cargo PATH=$T/python:/usr/bin:/bin
W=$T/work
mkdir -p "$W"
cd "$W" || exit 1

# host DIR OPS...: plugin-host runs the project; HOST_RC and HOST_OUT hold the outcome.
host() {
  "$PLUGIN_HOST" run "$@" >"$T/host.out" 2>"$T/host.err"
  HOST_RC=$?
  HOST_OUT=$(<"$T/host.out")
}
# fuel_of: the units the last process call used.
fuel_of() { grep -A1 '^process:' "$T/host.out" | sed -n 's/^  fuel \([0-9]*\) of 100000$/\1/p' | tail -n 1; }
cargo_build() { (cd "$1" && cargo build --release -q) >"$T/cargo.log" 2>&1 || fail "$1 did not build: $(cat "$T/cargo.log")"; }

# --- the Rust WebAssembly template -----------------------------------------------
run plugin create dev.test.lowpass --kind dsp --capabilities dsp.node,config.read,config.write
expect "rust create rc" 0 "$RC"
expect_has "rust compiled" "  compiled src/lib.rs -> main.wasm (" "$OUT"
[[ $OUT == *"not compiled"* ]] && fail "rust create: $OUT"
wasm-validate lowpass/main.wasm || fail "wasm-validate refused the built module"
run plugin validate lowpass
expect "rust validate rc" 0 "$RC"
run plugin package lowpass -o "$T/lowpass.zip"
expect "rust package rc" 0 "$RC"
host lowpass process:1920:2 process:1920:2
expect "rust template process" "0" "$HOST_RC"
expect "rust template block" 2 "$(grep -c '^process:1920:2: ok bypass=false 0 0.001 0.002$' "$T/host.out")"
# The example in the template's process, switched on, doubles the whole block and
# nothing after it; the form that took samples for frames writes past the block.
sed -i 's|^    // for s in block.iter_mut() { \*s \*= 2.0; }$|    for s in block.iter_mut() { *s *= 2.0; }|' lowpass/src/lib.rs
grep -q '^    for s in block.iter_mut() { \*s \*= 2.0; }$' lowpass/src/lib.rs || fail "no example to switch on in src/lib.rs"
cargo_build lowpass
cp lowpass/target/wasm32-unknown-unknown/release/myplugin.wasm lowpass/main.wasm
host lowpass process:1920:2 process:1920:2
expect "rust example rc" 0 "$HOST_RC"
expect "rust example doubles" 2 "$(grep -c '^process:1920:2: ok bypass=false 0 0.002 0.004$' "$T/host.out")"
expect "rust example stays in the block" "" "$(grep 'wrote past' "$T/host.out")"
sed -i 's|from_raw_parts_mut(data, samples as usize)|from_raw_parts_mut(data, (samples * channels) as usize)|' lowpass/src/lib.rs
cargo_build lowpass
cp lowpass/target/wasm32-unknown-unknown/release/myplugin.wasm lowpass/main.wasm
host lowpass process:1920:2 process:1920:2
expect "frames for samples rc" 1 "$HOST_RC"
expect_has "frames for samples caught" "  wrote past the block: " "$HOST_OUT"

# A template-sized biquad on 20 ms of 48 kHz stereo fits its budget with room.
run plugin create dev.test.lowpass --kind dsp --capabilities dsp.node,config.read,config.write
python3 "$FIXTURES/replace_fns.py" lowpass/src/lib.rs "$FIXTURES/lowpass.rs"
cargo_build lowpass
cp lowpass/target/wasm32-unknown-unknown/release/myplugin.wasm lowpass/main.wasm
host lowpass process:1920:2 process:1920:2
expect "biquad rc" 0 "$HOST_RC"
expect_has "biquad init" "log INFO low-pass at 1000 Hz" "$HOST_OUT"
fuel=$(fuel_of)
echo "a biquad on a 20 ms stereo block uses $fuel of 100000 fuel units"
[[ -n $fuel ]] && ((fuel <= 85000)) || fail "biquad fuel [$fuel], want at most 85000: $HOST_OUT"
run plugin install lowpass
expect "rust install rc" 0 "$RC"
expect_has "installed disabled" "  installed disabled: enable it with \`sonvex-cli plugin enable dev.test.lowpass\`" "$OUT"

# --- the text template -----------------------------------------------------------
run plugin create dev.test.half --lang wat --kind dsp --capabilities dsp.node
expect "wat create rc" 0 "$RC"
host half process:1920:2 process:1920:2
expect "wat template rc" 0 "$HOST_RC"
expect "wat template block" 2 "$(grep -c '^process:1920:2: ok bypass=false 0 0.001 0.002$' "$T/host.out")"

# --- the native template ---------------------------------------------------------
run plugin create dev.test.quarter --runtime native --kind dsp --capabilities dsp.node
expect "native create rc" 0 "$RC"
expect_has "native compiled" "  compiled src/lib.rs -> quarter.so (" "$OUT"
run plugin validate quarter
expect "native validate rc" 0 "$RC"
expect_has "native entry" "quarter/quarter.so (exists)" "$OUT"
run plugin package quarter -o "$T/quarter.zip"
expect "native package rc" 0 "$RC"
expect_has "native package holds the library" "quarter.so" "$(unzip -Z1 "$T/quarter.zip")"
valgrind -q --error-exitcode=99 "$PLUGIN_HOST" run quarter process:1920:2 >"$T/vg.out" 2>"$T/vg.err"
expect "native template under valgrind" 0 "$?"
sed -i 's|^    // for s in block.iter_mut() { \*s \*= 2.0; }$|    for s in block.iter_mut() { *s *= 2.0; }|' quarter/src/lib.rs
sed -i 's|from_raw_parts_mut(data, samples as usize)|from_raw_parts_mut(data, (samples * channels) as usize)|' quarter/src/lib.rs
cargo_build quarter
cp quarter/target/release/libsonvex_example_mynative.so quarter/quarter.so
# valgrind reports the write past the block (and may stop on the heap it broke).
valgrind -q --error-exitcode=99 "$PLUGIN_HOST" run quarter process:1920:2 >"$T/vg.out" 2>"$T/vg.err"
(($? != 0)) || fail "frames for samples passed under valgrind"
expect_has "valgrind names the write" "Invalid write" "$(<"$T/vg.err")"

# --- what is missing is named ----------------------------------------------------
# A rustc whose sysroot has the host's library only: no wasm32 target.
mkdir -p "$T/nosys/lib/rustlib" "$T/fakebin"
ln -s /usr/lib/rustlib/x86_64-unknown-linux-gnu "$T/nosys/lib/rustlib/"
printf '#!/bin/sh\nexec /usr/bin/rustc --sysroot %s "$@"\n' "$T/nosys" >"$T/fakebin/rustc"
chmod +x "$T/fakebin/rustc"
RUSTC=$T/fakebin/rustc "$CLI" plugin create dev.test.nowasm >"$T/out" 2>"$T/err"
expect "no target rc" 0 "$?"
expect_has "no target named" "  the wasm32-unknown-unknown target of $T/fakebin/rustc is not installed: install libstd-rust-dev-wasm32 (Debian's Rust) or run \`rustup target add wasm32-unknown-unknown\`" "$(<"$T/out")"
[[ -e nowasm/main.wasm ]] && fail "a module appeared without a target"

# --- plugin dev rebuilds, and a failing build shows cargo's own words -------------
run plugin create dev.test.devloop
"$CLI" plugin dev devloop -i 0 >"$T/dev.out" 2>"$T/dev.err" &
DEV=$!
PIDS+=("$DEV")
devsaid() { grep -qF -- "$1" "$T/dev.out"; }
wait_for 120 devsaid "  each change is rebuilt with \`cargo build --release\` and installed into the plugins folder; a running server loads it at its next start" ||
  fail "dev did not start: $(cat "$T/dev.out" "$T/dev.err")"
printf 'fn broken( {\n' >>devloop/src/lib.rs
wait_for 120 devsaid "build failed (fix and save again):" || fail "dev did not report the failed build: $(cat "$T/dev.out")"
wait_for 10 devsaid "  \`cargo build --release\` failed (exit 101); its last lines:" || fail "no cargo lines: $(cat "$T/dev.out")"
grep -q '^    error' "$T/dev.out" || fail "cargo's error line is not shown: $(cat "$T/dev.out")"
sed -i -e '$d' -e 's|^    // for s in block.iter_mut() { \*s \*= 2.0; }$|    for s in block.iter_mut() { *s *= 2.0; }|' devloop/src/lib.rs
compiled_twice() { (($(grep -c '  compiled src/lib.rs -> main.wasm' "$T/dev.out") >= 2)); }
wait_for 120 compiled_twice || fail "dev did not rebuild after the fix: $(cat "$T/dev.out")"
installed_again() { (($(grep -c '^installed dev.test.devloop' "$T/dev.out") >= 2)); }
wait_for 30 installed_again || fail "dev did not reinstall after the fix: $(cat "$T/dev.out")"
kill "$DEV"
host "$CFG/plugins/dev.test.devloop" process:1920:2
expect "the rebuilt plugin doubles" "process:1920:2: ok bypass=false 0 0.002 0.004" "$(grep '^process' "$T/host.out")"

finish
