#!/usr/bin/env bash
# The README's Linux commands, run as written against a PulseAudio daemon of this
# test's own: the virtual microphone by `mics --install` and by hand with pactl, and
# the PipeWire drop-in's copy (the restart of the user's PipeWire is left out, as are
# the firewall commands, which need root and change the machine).
# Usage: readme_linux_test.sh SONVEX_CLI README
if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null; then
  echo "SKIP: pulseaudio and pactl are needed"
  exit 77
fi
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
. "$HERE/lib.sh" "$1"
README=$2

unset PULSE_SERVER PULSE_RUNTIME_PATH
export XDG_RUNTIME_DIR=$T/run
mkdir -p "$XDG_RUNTIME_DIR" "$T/bin"
chmod 700 "$XDG_RUNTIME_DIR"
ln -s "$(realpath "$CLI")" "$T/bin/sonvex-cli"
PATH=$T/bin:$PATH
restart_pulse() {
  pulseaudio -k >/dev/null 2>&1
  wait_for 10 bash -c '! pactl info >/dev/null 2>&1'
  start_pulse
}

# The ```sh blocks of the README's Linux section, one file each.
awk -v dir="$T" '
  /^## / { inside = ($0 == "## The virtual microphone on Linux") }
  inside && /^```sh$/ { n++; out = dir "/block" n ".sh"; printf "" > out; next }
  inside && /^```$/ { out = ""; next }
  out != "" { print >> out }
' "$README"
(($(ls "$T"/block*.sh 2>/dev/null | wc -l) == 3)) || fail "expected 3 command blocks in the Linux section"

# description SOURCE|SINK NAME: the device's description.
description() {
  pactl list "$1s" | awk -v want="Name: $2" '
    $0 ~ /^(Sink|Source) #/ { hit = 0 }
    $0 ~ want"$" { hit = 1 }
    hit && /Description:/ { sub(/^[ \t]*Description: /, ""); print; exit }'
}
check_devices() {
  expect "$1: sink" "Sonvex Virtual Microphone" "$(description sink sonvex_mic)"
  expect "$1: source" "Sonvex Microphone" "$(description source sonvex_mic_source)"
}

start_pulse || { echo "SKIP: pulseaudio did not start: $(cat "$T/pa.log")"; exit 77; }

# --- mics --install, then mics ------------------------------------------------------
bash -e "$T/block1.sh" >"$T/block1.out" 2>&1 || fail "block 1 failed: $(cat "$T/block1.out")"
check_devices "mics --install"
expect_has "mics reports both" "Sonvex Virtual Microphone (Sonvex plays into it): true
  Sonvex Microphone (applications record from it): true" "$(cat "$T/block1.out")"

# --- the PipeWire drop-in: copied where PipeWire reads it (no restart here) ---------
(cd "$ROOT" && grep -v '^systemctl ' "$T/block2.sh" | bash -e) >"$T/block2.out" 2>&1 ||
  fail "block 2 failed: $(cat "$T/block2.out")"
cmp -s "$ROOT/resources/alsa/sonvex-pipewire.conf" \
  "$HOME/.config/pipewire/pipewire.conf.d/sonvex-pipewire.conf" || fail "the drop-in was not copied"

# --- by hand with pactl, on a sound server without the devices ----------------------
restart_pulse || fail "pulseaudio did not restart"
bash -e "$T/block3.sh" >"$T/block3.out" 2>&1 || fail "block 3 failed: $(cat "$T/block3.out")"
check_devices "pactl by hand"
run mics
expect_has "mics sees the hand-made devices" "Sonvex Microphone (applications record from it): true" "$OUT"

finish
