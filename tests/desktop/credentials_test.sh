#!/usr/bin/env bash
# The page's credential store in the real program on a session bus that has no
# Secret Service (and can start none): the values live for the run, one warning
# says so, and nothing reaches a file. Also the clipboard the About page copies to.
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT

# A bus of our own without service folders, so no keyring daemon can be activated.
# The policy must allow receiving too: without it the bus drops every reply, even
# the one to Hello, and each connection of the program hangs until its time-out.
cat >"$T/bare-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$T/bare-bus</listen>
  <policy context="default">
    <allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$T/bare-bus.conf" --nofork --nopidfile >"$T/bare-bus.log" 2>&1 &
P+=($!)
# Ready once it answers a call, not merely once its socket exists.
bare_bus_answers() {
  dbus-send --bus="unix:path=$T/bare-bus" --print-reply --reply-timeout=5000 \
    --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId
}
wait_until 60 bare_bus_answers || { fail "the bare bus does not answer"; finish; }
export DBUS_SESSION_BUS_ADDRESS=unix:path=$T/bare-bus
app_start || { fail "the program did not start"; finish; }

shell_op() {
  hook eval main "try { return await window.__sonvex.shell('$1', $2); } catch (e) { return {error: e}; }"
}
SECRET='mirror&code#4711'
expect "nothing kept yet" null "$(shell_op credentials_get "{key: 'mirror-cdk'}")"
expect "kept" null "$(shell_op credentials_set "{key: 'mirror-cdk', value: '$SECRET'}")"
expect "read back" "\"$SECRET\"" "$(shell_op credentials_get "{key: 'mirror-cdk'}")"
expect "other keys apart" null "$(shell_op credentials_get "{key: 'other'}")"
expect "a key is required" '{"error": "credentials_get: a key is required"}' \
  "$(shell_op credentials_get '{}')"
shell_op credentials_set "{key: 'mirror-cdk', value: ''}" >/dev/null
expect "cleared" null "$(shell_op credentials_get "{key: 'mirror-cdk'}")"
WARNING="[sonvex::shell::credential_store][WARN] credential store unavailable; keeping the value for this run only"
wait_until 30 logged "$WARNING" || fail "no warning: $(tail -n 5 "$LOG")"
expect "warned once" 1 "$(grep -cF -- "$WARNING" "$LOG")"

expect "clipboard" null "$(shell_op clipboard_write_text "{text: '$LOG'}")"
copied() { [[ $(xclip -o -selection clipboard 2>/dev/null) == "$LOG" ]]; }
if command -v xclip >/dev/null; then
  wait_until 30 copied || fail "the clipboard holds [$(xclip -o -selection clipboard 2>&1)]"
fi
app_stop
grep -rqF -- "$SECRET" "$DATA" "$CFG" "$T/home" && fail "the value reached a file"
# The store was given up because nothing owns the name, not because the bus was mute.
grep -F "Timeout was reached" "$T/app.out" && fail "a D-Bus call timed out"
finish
