#!/usr/bin/env bash
# The README's Linux commands, run as written against a sound server of this test's
# own, of the kind the test run names (PulseAudio by default, or PipeWire with its
# PulseAudio service): the virtual microphone by `mics --install` and by hand with
# pactl, and the PipeWire drop-in's copy. On PipeWire the restart is done here (the
# README's systemctl line is left out, as are the firewall commands, which need root
# and change the machine), and the devices the drop-in declares must come with it.
# Usage: readme_linux_test.sh SONVEX_CLI README
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
. "$HERE/lib.sh" "$1"
README=$2
KIND=${SONVEX_TEST_SOUND_SERVER:-pulseaudio}
sound_server_kinds | grep -qx "$KIND" || { fail "$KIND is not installed"; finish; }

unset PULSE_SERVER PULSE_RUNTIME_PATH
# As most users have it: the configuration folder is ~/.config, where the README copies
# the drop-in.
export XDG_CONFIG_HOME=$HOME/.config
mkdir -p "$T/bin"
ln -s "$(realpath "$CLI")" "$T/bin/sonvex-cli"
PATH=$T/bin:$PATH
DROP_IN=$HOME/.config/pipewire/pipewire.conf.d/sonvex-pipewire.conf
restart_pulse() {
  stop_pulse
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

start_pulse || { fail "the $KIND did not start: $(tail -n 5 "$T"/*.log)"; finish; }

# --- mics --install, then mics ------------------------------------------------------
bash -e "$T/block1.sh" >"$T/block1.out" 2>&1 || fail "block 1 failed: $(cat "$T/block1.out")"
check_devices "mics --install"
expect_has "mics reports both" "Sonvex Virtual Microphone (Sonvex plays into it): true
  Sonvex Microphone (applications record from it): true" "$(cat "$T/block1.out")"
if [[ $KIND == pipewire ]]; then
  cmp -s "$ROOT/resources/alsa/sonvex-pipewire.conf" "$DROP_IN" ||
    fail "mics --install on PipeWire did not install the drop-in"
  rm -f "$DROP_IN"
fi

# --- the PipeWire drop-in: copied where PipeWire reads it ---------------------------
(cd "$ROOT" && grep -v '^systemctl ' "$T/block2.sh" | bash -e) >"$T/block2.out" 2>&1 ||
  fail "block 2 failed: $(cat "$T/block2.out")"
cmp -s "$ROOT/resources/alsa/sonvex-pipewire.conf" "$DROP_IN" || fail "the drop-in was not copied"
if [[ $KIND == pipewire ]]; then
  # Restarted with the drop-in, PipeWire makes both devices by itself, under the names
  # the output and mics look for.
  restart_pulse || fail "pipewire did not restart with the drop-in: $(tail -n 20 "$T"/*.log)"
  wait_for 30 bash -c 'pactl list short sources | grep -q sonvex_mic_source' ||
    fail "the drop-in's source did not appear"
  check_devices "the drop-in"
  run mics
  expect_has "mics sees the drop-in's devices" "Sonvex Virtual Microphone (Sonvex plays into it): true
  Sonvex Microphone (applications record from it): true" "$OUT"
  rm -f "$DROP_IN"
fi

# --- by hand with pactl, on a sound server without the devices ----------------------
restart_pulse || fail "the $KIND did not restart"
bash -e "$T/block3.sh" >"$T/block3.out" 2>&1 || fail "block 3 failed: $(cat "$T/block3.out")"
check_devices "pactl by hand"
run mics
expect_has "mics sees the hand-made devices" "Sonvex Microphone (applications record from it): true" "$OUT"

finish
