#!/usr/bin/env bash
# The main window in the real shell: the idle window against its reference snapshot,
# then USB mode with a fake adb driven from the tray: start, a simulated phone
# streaming ("Receiving Audio"), "Stop Streaming", the notifications, the stop when
# the USB phone goes, and the exit from the tray (status 0, the lock released).
# SONVEX_BINARY_DIR names the build (its bin/sonvex, bin/phone-sim).
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
command -v compare >/dev/null || { echo "SKIP: ImageMagick's compare is missing"; exit 77; }
[[ -x $SIM ]] || { echo "SKIP: no phone-sim at $SIM"; exit 77; }
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT
export FONTCONFIG_FILE=$SESSION_DIR/testdata/fonts.conf

# An adb with one phone that logs its calls; found first on PATH.
mkdir -p "$T/bin"
cat >"$T/bin/adb" <<SCRIPT
#!/bin/sh
echo "\$*" >>'$T/adb.log'
if [ "\$1" = devices ]; then
  printf 'List of devices attached\nSER123\tdevice usb:1-1 product:p model:Pixel_7 device:d\n'
fi
exit 0
SCRIPT
chmod 755 "$T/bin/adb"
export PATH=$T/bin:$PATH

app_start || { fail "the program did not start"; finish; }
main_returning_en || { fail "the page did not come back after the reload"; finish; }

# --- the idle window ----------------------------------------------------------------
REFERENCE=$SESSION_DIR/testdata/main-idle-en.png
if main_shot "$T/main-idle.png" && shot_regions main "$T/main-idle.json"; then
  problem=$(differs_from "$REFERENCE" "$T/main-idle.png" "$T/main-idle.json")
  [[ -z $problem ]] || fail "the idle window: $problem"
else
  fail "no snapshot of the idle window"
fi

# --- USB mode, started from the tray ---------------------------------------------------
PORT=8554
hook eval main "document.querySelector('[data-mode=usb]').click(); return 1;" >/dev/null
hook wait main "document.querySelector('[data-mode=usb]').classList.contains('is-active')" 30 ||
  fail "USB mode was not chosen"
tray click "Start Streaming"
main_status "Waiting for Device..." || fail "no waiting state after the tray's start"
grep -qxF -- "-s SER123 reverse tcp:$PORT tcp:$PORT" "$T/adb.log" || fail "no port reversal: $(cat "$T/adb.log")"
menu_has() { tray menu | grep -qx "$1"; }
wait_until 30 menu_has "Stop Streaming" || fail "the tray does not offer Stop Streaming: $(tray menu | paste -sd'|')"

# A phone on the reversed port reaches the server on the program's loopback.
phone() {
  nsenter -t "$APP_PID" -n "$SIM" --port "$PORT" --duration 600 >"$T/phone.out" 2>&1 &
  SIM_PID=$!
  P+=("$SIM_PID")
}
notified() { grep -qxF "Sonvex	$1" "$NOTIFY_LOG"; }
running() { invoke get_streaming_status | grep -q "\"isServerRunning\": $1"; }
phone
main_status "Receiving Audio" || fail "no Receiving Audio while the phone streams"
wait_until 30 notified "Device connected successfully." || fail "no connected notification: $(cat "$NOTIFY_LOG")"

tray click "Stop Streaming"
main_status "Ready" || fail "the tray's Stop Streaming did not stop"
wait_until 30 running false || fail "the server still runs after Stop Streaming"
wait_until 30 menu_has "Start Streaming" || fail "the tray does not offer Start Streaming again"
kill -KILL "$SIM_PID" 2>/dev/null
wait "$SIM_PID" 2>/dev/null

# --- the phone goes: the server stops ------------------------------------------------
tray click "Start Streaming"
main_status "Waiting for Device..." || fail "no second start"
phone
main_status "Receiving Audio" || fail "no Receiving Audio on the second start"
kill -KILL "$SIM_PID"  # the cable pulled: the reversed connection just ends
wait "$SIM_PID" 2>/dev/null
main_status "Ready" || fail "the window did not go idle when the USB phone went"
wait_until 30 notified "USB disconnected. Please reconnect the cable and click Connect." ||
  fail "no USB disconnected notification: $(cat "$NOTIFY_LOG")"
wait_until 30 running false || fail "the server still runs after the USB phone went"
notified "Device disconnected." && fail "the Wi-Fi disconnect notification came in USB mode"

# --- exit from the tray ----------------------------------------------------------------
tray click "Exit"
ended() { ! kill -0 "$APP_PID" 2>/dev/null; }
wait_until 60 ended || { fail "the tray's Exit did not end the program"; kill -KILL "$APP_PID"; }
wait "$APP_PID"
expect "exit status" 0 "$?"
[[ -e $CFG/sonvex/mode.lock ]] && fail "the lock file is still there"
logged "exit_app: stopping application" || fail "the tray's Exit did not take the exit command's path"
finish
