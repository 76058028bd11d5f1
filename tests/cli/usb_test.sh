#!/usr/bin/env bash
# sonvex-cli serve --mode usb and adb-devices with fake adb programs that log
# their arguments: the one phone's port is reversed, several or none are left
# alone, adb's failures reach the user; then adb-devices with the real adb when
# it is installed. A fake usbmux daemon lists an iPhone for usb mode without
# Android phones. With the private PulseAudio daemon of ./dev test, a simulated
# phone streams through the reversed port's server, and one through the usbmux
# relay. Runs in a network namespace of its own, so nothing leaves
# loopback (the real adb's daemon included).
# Usage: usb_test.sh SONVEX_CLI [PHONE_SIM]
if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  fi
  echo "SKIP: cannot create a network namespace"
  exit 77
fi
REAL_ADB=$(command -v adb)
. "$(dirname "$0")/lib.sh" "$1"
PHONE_SIM=${2:-}
PORT=18600
BIN=$T/bin
LOG=$T/adb.log
mkdir -p "$BIN"

# fake_adb DEVICE_LINES [REVERSE_BODY]: an adb that logs each call's arguments,
# lists the lines for "devices" and otherwise runs the body.
fake_adb() {
  cat >"$BIN/adb" <<SCRIPT
#!/bin/sh
echo "\$*" >>'$LOG'
if [ "\$1" = devices ]; then
  echo 'List of devices attached'
  printf '$1'
  exit 0
fi
${2:-exit 0}
SCRIPT
  chmod 755 "$BIN/adb"
  rm -f "$LOG"
}
printed() { grep -qF -- "$2" "$T/$1.out"; }
ended() { ! kill -0 "$1" 2>/dev/null; }

# serve_usb NAME [COMMAND...]: serve in usb mode with only the fake adb on
# PATH; once it has started the command runs, then Ctrl+C.
serve_usb() {
  local name=$1 pid
  shift
  # Emptied here, not by the child's redirection: a name used again would otherwise
  # show the last run's start line, and the Ctrl+C would reach the child before
  # it runs serve (a background job of a script ignores SIGINT until then).
  : >"$T/$name.out"
  env --default-signal=INT,TERM PATH="$BIN" "$CLI" serve --mode usb --port "$PORT" --bind 127.0.0.1 \
    >"$T/$name.out" 2>"$T/$name.err" &
  pid=$!
  PIDS+=("$pid")
  wait_for 20 printed "$name" "Press Ctrl+C to stop" || fail "$name: serve did not start: $(cat "$T/$name.err")"
  "$@"
  kill -INT "$pid"
  wait_for 15 ended "$pid" || fail "$name: serve did not end after Ctrl+C"
  wait "$pid"
  RC=$?
  expect "$name rc" 0 "$RC"
  # Over the cable no address is printed; the device line depends on the sound server.
  expect "$name start" "Setting up USB mode (adb for Android, usbmuxd for iOS) on port $PORT
Server started on port $PORT" "$(head -n 2 "$T/$name.out")"
  expect_has "$name device line" "Playing into: " "$(sed -n 3p "$T/$name.out")"
  expect "$name last start line" "Press Ctrl+C to stop" "$(sed -n 4p "$T/$name.out")"
}

# A phone on the reversed port reaches 127.0.0.1 here; it streams into the
# private daemon's virtual microphone.
stream_phone() {
  [[ -n $PHONE_SIM && -n ${SONVEX_TEST_PULSE:-} ]] || {
    skip_part streaming "no phone-sim or no private PulseAudio daemon"
    return
  }
  "$PHONE_SIM" --port "$PORT" --tone 440 --duration 1 >"$T/phone.out" 2>&1 ||
    fail "phone-sim failed: $(cat "$T/phone.out")"
  wait_for 10 printed one "[mic] connected: " || fail "one: no connected line"
}

# --- one phone: its port is reversed before the server starts ----------------
fake_adb 'R58M123\tdevice usb:1-1 product:x model:Pixel_7 device:y\n'
serve_usb one stream_phone
expect "one: adb calls" "devices -l
-s R58M123 reverse tcp:$PORT tcp:$PORT" "$(<"$LOG")"

# --- several phones or none: nothing reversed, nothing said -------------------
for devices in 'a device\nb device model:B\n' 'gone offline\n'; do
  fake_adb "$devices"
  serve_usb unreversed
  expect "no reversal for [$devices]" "devices -l" "$(<"$LOG")"
done

# --- adb's own failure ends serving with its message, final line break gone ---
fake_adb 'R58M device\n' "echo 'error: device unauthorized.' >&2; exit 1"
PATH=$BIN run serve --mode usb --port "$PORT" --bind 127.0.0.1
expect "unauthorized rc" 1 "$RC"
expect "unauthorized" "error: enable_usb_mode failed: ADB reverse failed: error: device unauthorized." "$ERR"
[[ -e $CFG/mode.lock ]] && fail "lock left after a failed reversal"

# --- an iPhone through the usbmux daemon --------------------------------------
# No Android phone, but the fake daemon lists an iPhone whose app listens on the
# fake's phone side, where phone-sim connects: usb mode is ready, the watch task
# tunnels to the phone and phone-sim streams through the relay.
stream_iphone() {
  [[ -n $PHONE_SIM && -n ${SONVEX_TEST_PULSE:-} ]] || {
    skip_part "iPhone streaming" "no phone-sim or no private PulseAudio daemon"
    return
  }
  "$PHONE_SIM" --port "$PHONE_PORT" --platform ios --tone 440 --duration 1 >"$T/iphone-sim.out" 2>&1 ||
    fail "phone-sim through usbmux failed: $(cat "$T/iphone-sim.out")"
  wait_for 10 printed iphone "[mic] connected: " || fail "iphone: no connected line"
  grep -qxF "[info] [USB] iOS device 4 connected over usbmux" "$T/iphone.err" ||
    fail "iphone: no usbmux line in [$(cat "$T/iphone.err")]"
}
printf '%s' '{"listings": [{"reply": {"DeviceList": [
  {"Properties": {"ConnectionType": "USB", "DeviceID": 4}}]}}]}' >"$T/mux.json"
python3 "$(dirname "$0")/../../sonvex-core/platform/usbmux/testdata/fake_usbmuxd.py" \
  "$T/mux.json" "$T/mux.ready" "$T/mux.log" "$T/mux.sock" &
PIDS+=($!)
wait_for 30 test -s "$T/mux.ready" || fail "the fake usbmux daemon did not start"
NO_DAEMON=$USBMUXD_SOCKET_ADDRESS
USBMUXD_SOCKET_ADDRESS=$(head -n 1 "$T/mux.ready")
PHONE_PORT=$(sed -n 2p "$T/mux.ready")
fake_adb ''
serve_usb iphone stream_iphone
expect "iphone: adb calls" "devices -l" "$(<"$LOG")"
grep -qF '"MessageType": "ListDevices"' "$T/mux.log" || fail "iphone: the daemon was never asked"
USBMUXD_SOCKET_ADDRESS=$NO_DAEMON

# --- adb-devices with the same fakes ------------------------------------------
fake_adb 'R58M\tdevice model:Pixel_7\nemu offline\nsole\nabc unauthorized usb:1-2\n'
PATH=$BIN run adb-devices
expect "listing rc" 0 "$RC"
expect "listing" "ADB devices:
  R58M (device) - Pixel_7
  abc (unauthorized) - abc" "$OUT"
cat >"$BIN/adb" <<'SCRIPT'
#!/bin/sh
echo 'cannot connect to daemon' >&2
exit 1
SCRIPT
PATH=$BIN run adb-devices
expect "failing adb" "failed to list ADB devices: ADB devices command failed: cannot connect to daemon" "$ERR"

# --- the real adb, with a daemon of its own on this namespace's loopback ------
if [[ -z $REAL_ADB ]]; then
  skip_part "real adb" "adb is not installed"
else
  export ANDROID_ADB_SERVER_PORT=15137
  trap '"$REAL_ADB" kill-server >/dev/null 2>&1; cleanup' EXIT
  PATH=$(dirname "$REAL_ADB") run adb-devices
  expect "real adb rc" 0 "$RC"
  expect "real adb" "no ADB devices found" "$OUT"
fi

finish
