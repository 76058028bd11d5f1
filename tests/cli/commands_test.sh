#!/usr/bin/env bash
# The configuration and status commands of sonvex-cli, run as a user would.
. "$(dirname "$0")/lib.sh" "$1"

# --- version, help and usage errors -------------------------------------------
run -V
expect "version rc" 0 "$RC"; expect "version" "sonvex-cli 2.2.3" "$OUT"; expect "version err" "" "$ERR"
run --help
expect "help rc" 0 "$RC"; expect_has "long about" "Sonvex CLI runs the audio server with minimal memory footprint." "$OUT"
run
expect "bare rc" 2 "$RC"; expect "bare out" "" "$OUT"; expect_has "bare help" "Usage: sonvex-cli" "$ERR"
run settings
expect "settings rc" 2 "$RC"; expect_has "settings help" "Usage: sonvex-cli settings" "$ERR"
for words in "serve --mode USB" "serve --port 70000" "settings set gain -3" "settings set gain" \
  "mics install" "serve -V" "serve -q -q"; do
  # shellcheck disable=SC2086
  run $words
  expect "$words rc" 2 "$RC"; expect "$words out" "" "$OUT"; expect_has "$words usage" "Usage: sonvex-cli" "$ERR"
done

# --- settings -------------------------------------------------------------------
run settings path
expect "path rc" 0 "$RC"; expect "path" "$CFG/settings.json" "$OUT"
run settings get gain
expect "get gain" "gain = 0.0" "$OUT"
run chain list
expect_has "default chain" "processing chain:
  1. AEC
  2. NoiseReduction" "$OUT"
[[ -e $CFG/settings.json ]] && fail "reading created settings.json"

run settings set gain 10
expect "set gain rc" 0 "$RC"; expect "set gain" "gain = 10.0" "$OUT"
grep -q '"gain": 10.0,' "$CFG/settings.json" || fail "settings.json does not hold 10.0"
run settings set gain -- -3
expect "negative rc" 0 "$RC"; expect "negative" "gain = -3.0" "$OUT"
run settings get gain
expect "round trip" "gain = -3.0" "$OUT"
cp "$CFG/settings.json" "$T/before.json"
run settings set nsEnabled yes
expect "bad bool rc" 2 "$RC"; expect_has "bad bool" "error: invalid type for \`nsEnabled\`" "$ERR"
cmp -s "$CFG/settings.json" "$T/before.json" || fail "a refused set changed settings.json"
run settings set nsType foo
expect "bad engine rc" 2 "$RC"
expect "bad engine" "error: nsType must be one of Speexdsp, RNNoise or Silvane, got 'foo'" "$ERR"
run settings set agcTarget 40000
expect "out of range rc" 2 "$RC"
expect "out of range" "error: agcTarget must be between 0 and 32767, got 40000" "$ERR"
run settings set Gain 1
expect "unknown set rc" 2 "$RC"; expect_has "unknown set" "error: unknown setting: Gain (expected gain, " "$ERR"
cmp -s "$CFG/settings.json" "$T/before.json" || fail "a refused set changed settings.json"
run settings get foo
expect "unknown rc" 1 "$RC"; expect "unknown" "unknown setting: foo
error: unknown setting: foo" "$ERR"

run chain set ' AEC , NoiseReduction ,, Dereverb '
expect "chain set rc" 0 "$RC"
expect "chain set" "processing chain:
  1. AEC
  2. NoiseReduction
  3. Dereverb" "$OUT"
run chain set ',,'
expect "empty chain rc" 1 "$RC"; expect "empty chain" "error: empty chain" "$ERR"
run chain set 'AEC,Bogus'
expect "bad stage rc" 2 "$RC"; expect_has "bad stage" "error: unknown chain stage 'Bogus' (expected AEC, " "$ERR"

# --- server preferences ---------------------------------------------------------
run server get
expect "server get" "mode: wifi
port: 8554
webPort: 8443
webAllowedOrigins: []
bindAddress: 0.0.0.0
autoBind: true
outputDevice: 
file: $CFG/server.json" "$OUT"
run server set port +8600
expect "port rc" 0 "$RC"; expect "port" "port = 8600" "$OUT"
run server set mode usb
run server set autoBind off
run server set webAllowedOrigins '["https://a.example"]'
run server get
expect_has "stored" "mode: usb
port: 8600
webPort: 8443
webAllowedOrigins: [\"https://a.example\"]
bindAddress: 0.0.0.0
autoBind: false" "$OUT"
run server set port 0
expect "port 0 rc" 2 "$RC"; expect "port 0" "error: port must be > 0" "$ERR"
run server set mode USB
expect "mode rc" 2 "$RC"; expect "mode" "error: invalid mode 'USB' (expected wifi, usb or web)" "$ERR"
run server set muteSync true
expect "muteSync rc" 2 "$RC"; expect_has "muteSync" "unknown key 'muteSync'" "$ERR"

# --- lock, paths and devices ----------------------------------------------------
run status
expect "status" "no server running
settings file: $CFG/settings.json
data dir: $CFG" "$OUT"
run stop
expect "stop" "no server running" "$OUT"
run config
expect "config" "config dir: $CFG
settings: $CFG/settings.json
lock: $CFG/mode.lock" "$OUT"
PATH=/nonexistent run adb-devices
expect "adb rc" 0 "$RC"; expect "adb out" "" "$OUT"
expect "adb err" "failed to list ADB devices: ADB not found in PATH or common locations" "$ERR"
PULSE_SERVER=unix:/nonexistent/sonvex-test/native run mics
expect "mics rc" 0 "$RC"
expect "mics" "Sonvex virtual microphone status:
  no sound server is running (PulseAudio or PipeWire)" "$OUT"
# Here it creates the sound server's Sonvex device; without a server it fails (the
# shared test daemon is left alone).
PULSE_SERVER=unix:/nonexistent/sonvex-test/native run mics --install
expect "install rc" 1 "$RC"; expect_has "install" '"error_type": "install_failed"' "$OUT"
expect_has "install" 'no sound server is running (PulseAudio or PipeWire)' "$OUT"
run devices
expect "devices rc" 0 "$RC"

# --- logging --------------------------------------------------------------------
printf '{ not json' >"$CFG/settings.json"
run settings get gain
expect "malformed rc" 0 "$RC"; expect "malformed defaults" "gain = 0.0" "$OUT"
expect_has "warning line" "[warn] [Config] ignoring malformed $CFG/settings.json: " "$ERR"
SONVEX_LOG=off run settings get gain
expect "silenced" "" "$ERR"
SONVEX_LOG='sonvex=off' run settings get gain
expect_has "directive ignored" "[warn] [Config]" "$ERR"

# --- damaged files are kept, one bad member costs only itself -------------------
run settings set nsEnabled true
expect "set on damaged rc" 0 "$RC"
kept=("$CFG"/settings.json.broken-*)
[[ -f ${kept[0]} ]] || fail "the damaged settings.json was not kept aside"
expect "kept bytes" "{ not json" "$(cat "${kept[0]}")"
expect_has "kept where" "kept it as ${kept[0]}" "$ERR"
printf '{"port": "eighty", "webPort": 18700, "mode": "usb"}' >"$CFG/server.json"
run server set autoBind off
expect "member rc" 0 "$RC"
expect_has "member warning" "ignoring \`port\`" "$ERR"
run server get
expect_has "member kept" "mode: usb
port: 8554
webPort: 18700" "$OUT"
rm -f "$CFG/settings.json"; mkfifo "$CFG/settings.json"
run settings get gain
expect "fifo defaults" "gain = 0.0" "$OUT"
expect_has "fifo named" "cannot read $CFG/settings.json: not a regular file (a FIFO)" "$ERR"
run settings set gain 1
expect "set on fifo rc" 1 "$RC"
expect "set on fifo" "error: settings.json cannot be read (not a regular file (a FIFO)); nothing was saved" "$ERR"
[[ -p $CFG/settings.json ]] || fail "the FIFO in settings.json's place was replaced"
printf '{"gain": 4, "nsType": "\xff"}' >"$T/latin1.json"; rm -f "$CFG/settings.json"
cp "$T/latin1.json" "$CFG/settings.json"
run settings get gain
expect_has "encoding named" "not valid UTF-8 (byte 23)" "$ERR"
run settings set gain 5
expect "set on bad encoding rc" 0 "$RC"
cmp -s "$T/latin1.json" "$(ls -t "$CFG"/settings.json.broken-* | head -1)" ||
  fail "the badly encoded settings.json was not kept as it was"

finish
