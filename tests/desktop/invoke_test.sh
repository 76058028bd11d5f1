#!/usr/bin/env bash
# The desktop program's commands through sonvex-invoke: the server's start and stop
# with its events from a simulated phone, the settings and preference commands, the
# hand-over to sonvex-cli through a fake terminal, exit_app and the lock, the device
# list and the sound-server status on the private PulseAudio daemon, and the
# installers and status without any sound server.
# Runs in a network namespace of its own, so nothing leaves loopback.
# Usage: invoke_test.sh SONVEX_INVOKE PHONE_SIM SONVEX_CLI
if [[ -z "${SONVEX_TEST_PULSE:-}" ]]; then
  echo "SKIP: no private PulseAudio daemon (run through ./dev test)"
  exit 77
fi
if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  fi
  echo "SKIP: cannot create a network namespace"
  exit 77
fi
. "$(dirname "$0")/../cli/lib.sh" "$1"
INVOKE=$1
PHONE_SIM=$2
SONVEX_CLI=$3
PORT=18554

# A terminal that runs its command in a session of its own, recording how it was called.
mkdir -p "$T/bin"
cat >"$T/bin/x-terminal-emulator" <<FAKE
#!/bin/sh
printf '%s\n' "\$@" >"$T/term.args"
shift
setsid "\$@" >"$T/handed.out" 2>"$T/handed.err" </dev/null &
echo \$! >"$T/handed.pid"
FAKE
chmod +x "$T/bin/x-terminal-emulator"
export PATH="$T/bin:$PATH"
unset TERMINAL

# --- the list ------------------------------------------------------------------
"$INVOKE" --list >"$T/list"
expect "commands" 81 "$(wc -l <"$T/list")"
expect "async commands" 30 "$(grep -c ' async$' "$T/list")"
expect "first entry" "start_server async" "$(head -n 1 "$T/list")"

# --- one harness, fed line by line ------------------------------------------------
mkfifo "$T/in"
"$INVOKE" - <"$T/in" >"$T/out" 2>"$T/err" &
HARNESS=$!
PIDS+=("$HARNESS")
exec 3>"$T/in"
CALLS=0
answers() { grep -cE '^(ok|err) ' "$T/out"; }
answered() { (($(answers) >= CALLS)); }
printed() { grep -qF -- "$1" "$T/out"; }
# call NAME [JSON]: makes the call and waits for its answer, in ANSWER.
call() {
  local payload=${2:-"{}"}
  printf '%s %s\n' "$1" "$payload" >&3
  CALLS=$((CALLS + 1))
  wait_for 60 answered || fail "no answer to $1: $(tail -n 3 "$T/err")"
  ANSWER=$(grep -E '^(ok|err) ' "$T/out" | sed -n "${CALLS}p")
}

call start_server '{"port":18554,"mode":"WiFi"}'
expect "mode letter case" "err \"invalid mode 'WiFi' (expected wifi, usb or web)\"" "$ANSWER"
call start_server '{"port":65535,"mode":"usb"}'
expect "usb port 65535" 'err "Audio server port must be between 1 and 65534 so the following UDP port is valid"' "$ANSWER"
call start_server '{"port":8554.0,"mode":"wifi"}'
expect_has "fractional port" 'err "invalid args `port` for command `start_server`' "$ANSWER"
call stop_server
expect "stop without a session" 'err "Server is not running"' "$ANSWER"
call get_streaming_status
expect "idle status" 'ok {"isServerRunning":false,"isConnected":false,"isMuted":false,"platform":"unknown","outputDevice":null,"outputIsVirtual":false,"dropped":{"total":0,"channel_full":0,"not_this_stream":0,"late":0,"too_far_ahead":0,"buffer_full":0,"over_memory":0,"not_rebuilt":0,"undecodable":0,"underrun_at_ceiling":0,"output_full":0}}' "$ANSWER"
call start_server "{\"port\":$PORT,\"mode\":\"wifi\",\"bindAddress\":\"127.0.0.1\",\"outputDevice\":null,\"extra\":1}"
expect "start" "ok \"Server started on port $PORT\"" "$ANSWER"
call start_server "{\"port\":$PORT,\"mode\":\"wifi\"}"
expect "second start" 'err "Server cannot start while lifecycle is Running"' "$ANSWER"
call get_web_status
expect "web status in wifi mode" 'ok {"running":false,"client_count":0}' "$ANSWER"

"$PHONE_SIM" --port "$PORT" --platform android --duration 1 >"$T/phone.out" 2>&1 ||
  fail "phone-sim failed: $(cat "$T/phone.out")"
wait_for 20 printed 'event device-disconnected null' || fail "no device-disconnected event"
connected=$(grep -n '^event device-connected ' "$T/out" | head -n 1)
expect_has "connected platform" '"platform":"android"}' "$connected"
disconnected=$(grep -n '^event device-disconnected ' "$T/out" | head -n 1)
((${connected%%:*} < ${disconnected%%:*})) || fail "disconnected before connected"

# --- settings and preferences --------------------------------------------------
call set_mute_state '{"isMuted":true}'
expect "mute answer" "ok null" "$ANSWER"
expect "mute event before the answer" "event mute-state-changed true" \
  "$(grep -B1 -xF 'ok null' "$T/out" | tail -n 2 | head -n 1)"
call get_streaming_status
expect_has "muted status" '"isServerRunning":true,"isConnected":false,"isMuted":true' "$ANSWER"
DSP='"gain":2,"nsEnabled":true,"nsType":"Bogus","nsIntensity":80,"dereverbEnabled":false,"dereverbLevel":50,"agcEnabled":false,"agcTarget":16000,"agcAttack":50,"agcDecay":50,"vadEnabled":false,"vadThreshold":-40,"aecEnabled":false'
call update_audio_settings "{\"settings\":{$DSP}}"
expect "update" 'ok "Settings updated"' "$ANSWER"
[[ -f $CFG/settings.json ]] || fail "settings.json not saved"
call get_audio_settings
expect_has "sanitised engine" '"nsType":"Silvane","nsIntensity":80.0' "$ANSWER"
# A configuration folder that cannot be written: the save fails, the live values stay.
mv "$CFG" "$CFG.kept"
: >"$CFG"
call update_audio_settings "{\"settings\":{${DSP/\"gain\":2/\"gain\":7}}}"
expect_has "unwritable folder" 'err "Failed to persist settings: create config dir failed: ' "$ANSWER"
call get_audio_settings
expect_has "old values kept" 'ok {"gain":2.0,' "$ANSWER"
rm "$CFG"
mv "$CFG.kept" "$CFG"
call update_audio_settings "{\"settings\":{\"gain\":null}}"
expect "null member" 'err "invalid args `settings` for command `update_audio_settings`: invalid type for `gain`: expected a number"' "$ANSWER"
call save_server_prefs '{"prefs":{"webAllowedOrigins":["https://ok.example","https://bad.example/path"]}}'
expect_has "bad origin" "err \"invalid webAllowedOrigins entry 'https://bad.example/path'" "$ANSWER"
[[ ! -e $CFG/server.json ]] || fail "a refused origin saved server.json"
# Changes another program saved meanwhile survive the page's next saves.
call get_server_prefs
"$SONVEX_CLI" server set bindAddress 10.9.8.7 >"$T/cli.out" 2>&1 || fail "server set: $(cat "$T/cli.out")"
"$SONVEX_CLI" settings set agcTarget 9000 >"$T/cli.out" 2>&1 || fail "settings set: $(cat "$T/cli.out")"
call save_server_prefs '{"prefs":{"port":18600}}'
expect "page's prefs saved" 'ok "Server prefs saved"' "$ANSWER"
call update_audio_settings "{\"settings\":{${DSP/\"gain\":2/\"gain\":5}}}"
expect "page's settings saved" 'ok "Settings updated"' "$ANSWER"
"$SONVEX_CLI" server get >"$T/server.get"
expect_has "bind address kept" "port: 18600
webPort: 8443
webAllowedOrigins: []
bindAddress: 10.9.8.7" "$(cat "$T/server.get")"
expect "agc target kept" "agcTarget = 9000.0" "$("$SONVEX_CLI" settings get agcTarget)"
expect "gain saved" "gain = 5.0" "$("$SONVEX_CLI" settings get gain)"
call get_audio_settings
expect_has "live follows the file" '"agcTarget":9000.0' "$ANSWER"
rm -f "$CFG/server.json"

# --- devices on the private daemon -----------------------------------------------
want_devices=$(pactl list sinks | sed -n 's/^\s*Description: //p' | LC_ALL=C sort -u |
  python3 -c 'import json,sys; print(json.dumps([l.rstrip("\n") for l in sys.stdin], separators=(",", ":")))')
call get_audio_devices
expect "device list" "ok $want_devices" "$ANSWER"
call check_pipewire
expect_has "sound server status" 'ok {"available":true,"setup":false,"device_exists":true,"install_command":""' "$ANSWER"
# The private daemon is PulseAudio itself, not PipeWire's server.
[[ $(pactl info | sed -n 's/^Server Name: //p') == pulseaudio ]] || fail "the test's sound server is not PulseAudio"
expect_has "the server named" '"server":"pulseaudio"}' "$ANSWER"

# --- hand-over -------------------------------------------------------------------
sleep 600 &
HOLDER=$!
PIDS+=("$HOLDER")
printf '{"mode": "tui", "pid": %d, "started_at": 1}' "$HOLDER" >"$CFG/mode.lock"
call switch_to_cli
expect "live terminal program" "err \"Tui mode is already running (pid $HOLDER) - stop it first\"" "$ANSWER"
call get_streaming_status
expect_has "still serving" '"isServerRunning":true' "$ANSWER"
kill "$HOLDER"
wait "$HOLDER" 2>/dev/null
printf '{"mode": "tui", "pid": %d, "started_at": 1}' "$HOLDER" >"$CFG/mode.lock"
call switch_to_cli
expect "hand-over over a stale lock" "ok null" "$ANSWER"
expect "one server-stopped" 1 "$(grep -c '^event server-stopped null$' "$T/out")"
expect "terminal arguments" "-e /bin/sh -c" "$(head -n 3 "$T/term.args" | tr '\n' ' ' | cut -d' ' -f1-3)"
expect "handed program" "$(dirname "$INVOKE")/sonvex-cli serve" "$(tail -n 2 "$T/term.args" | tr '\n' ' ' | sed 's/ $//')"
[[ -s $T/handed.pid ]] && PIDS+=("$(cat "$T/handed.pid")")
handed_serves() { grep -q '"mode": "cli"' "$CFG/mode.lock" 2>/dev/null; }
wait_for 30 handed_serves || fail "sonvex-cli did not take the lock: $(cat "$T/handed.err" 2>/dev/null)"
call stop_server
expect "stop after the hand-over" 'err "Server is not running"' "$ANSWER"
expect "still one server-stopped" 1 "$(grep -c '^event server-stopped null$' "$T/out")"
call exit_app
expect "exit answer" "ok null" "$ANSWER"
ended() { ! kill -0 "$1" 2>/dev/null; }
wait_for 30 ended "$HARNESS" || fail "the harness did not end after exit_app"
wait "$HARNESS"
expect "harness exit code" 0 "$?"
expect "exit line" "exit 0" "$(tail -n 1 "$T/out")"
handed_serves || fail "exit_app removed the lock of the program it handed over to"
expect_has "exit log" "[info] exit_app: server was not running: Server is not running" "$(cat "$T/err")"
exec 3>&-
if [[ -s $T/handed.pid ]]; then
  kill -TERM -- "-$(cat "$T/handed.pid")" 2>/dev/null
  wait_for 15 ended "$(cat "$T/handed.pid")" || fail "sonvex-cli did not end"
fi

# --- exit_app gives back this process's own lock ------------------------------------
rm -f "$CFG/mode.lock"
run exit_app
expect "own lock exit" "ok null
exit 0" "$OUT"
[[ ! -e $CFG/mode.lock ]] || fail "exit_app kept the harness's own lock"

# --- no sound server at all --------------------------------------------------------
printf 'install_vbcable {}\ninstall_steam_audio {}\ncheck_pipewire {}\n' |
  PULSE_SERVER=unix:$T/no-sound-server "$INVOKE" - >"$T/nosound.out" 2>"$T/nosound.err"
expect "installers and status without a sound server" \
  'event virtual-audio-install-progress "Failed: install_failed"
ok {"success":false,"error_type":"install_failed","message":"no sound server is running (PulseAudio or PipeWire)"}
event virtual-audio-install-progress "Failed: driver_missing"
ok {"success":false,"error_type":"driver_missing","message":"Steam Streaming audio driver files are missing from this install"}' \
  "$(head -n 4 "$T/nosound.out")"
expect_has "status without a sound server" 'ok {"available":false,"setup":false,"device_exists":false,"install_command":""' \
  "$(sed -n 5p "$T/nosound.out")"
expect_has "no server named" '"server":""}' "$(sed -n 5p "$T/nosound.out")"

finish
