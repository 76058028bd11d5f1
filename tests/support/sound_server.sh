# A private sound server for the tests and ./dev: a PulseAudio daemon, or PipeWire with
# wireplumber, its PulseAudio service and a session bus of its own. Either way the
# clients reach it at $XDG_RUNTIME_DIR/pulse/native, and it never touches the user's.
#
#   . tests/support/sound_server.sh
#   sound_server_start pipewire "$dir" || exit 1   # exports XDG_RUNTIME_DIR
#   sound_server_add_sink speakers Speakers
#   sound_server_stop
#
# SOUND_SERVER_HOME and SOUND_SERVER_CONFIG, when set, are the home and the
# configuration folder (XDG_CONFIG_HOME, default HOME/.config) of the PipeWire daemons,
# whose pipewire/ a configuration test installs a drop-in into; otherwise $dir/home.

SOUND_SERVER_KIND=""
SOUND_SERVER_DIR=""
SOUND_SERVER_PIDS=()

# The kinds this machine can run.
sound_server_kinds() {
  command -v pulseaudio >/dev/null && echo pulseaudio
  command -v pipewire >/dev/null && command -v wireplumber >/dev/null &&
    command -v pipewire-pulse >/dev/null && command -v dbus-daemon >/dev/null && echo pipewire
  return 0
}

_sound_server_answers() { pactl info >/dev/null 2>&1; }

# _sound_server_wait SECONDS COMMAND...: polls until the command succeeds.
_sound_server_wait() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# sound_server_start KIND DIR: starts the server with its files under DIR and waits until
# it answers (30 s); the logs are DIR/*.log. Fails, saying why, when it does not.
sound_server_start() {
  local kind=$1 dir=$2
  SOUND_SERVER_KIND=$kind
  SOUND_SERVER_DIR=$dir
  SOUND_SERVER_PIDS=()
  mkdir -p "$dir/run"
  chmod 700 "$dir/run"
  export XDG_RUNTIME_DIR=$dir/run
  unset PULSE_SERVER PULSE_RUNTIME_PATH
  case $kind in
    pulseaudio)
      pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --log-target=file:"$dir/pa.log" \
        -L module-native-protocol-unix -L module-always-sink >/dev/null 2>&1 || true
      ;;
    pipewire)
      local home=${SOUND_SERVER_HOME:-$dir/home}
      mkdir -p "$home" "$dir/state"
      # Everything the daemons read or write points into the folder (or the given home).
      local env=(env -u DISPLAY -u WAYLAND_DISPLAY -u PULSE_SERVER HOME="$home"
        XDG_CONFIG_HOME="${SOUND_SERVER_CONFIG:-$home/.config}" XDG_STATE_HOME="$dir/state" XDG_RUNTIME_DIR="$dir/run"
        DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus")
      "${env[@]}" dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/run/bus" \
        >"$dir/dbus.log" 2>&1 &
      SOUND_SERVER_PIDS+=($!)
      _sound_server_wait 30 test -S "$dir/run/bus" || {
        echo "the session bus of the private PipeWire did not start (see $dir/dbus.log)" >&2
        sound_server_stop
        return 1
      }
      "${env[@]}" pipewire >"$dir/pipewire.log" 2>&1 &
      SOUND_SERVER_PIDS+=($!)
      _sound_server_wait 30 test -S "$dir/run/pipewire-0" || true
      "${env[@]}" wireplumber >"$dir/wireplumber.log" 2>&1 &
      SOUND_SERVER_PIDS+=($!)
      "${env[@]}" pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
      SOUND_SERVER_PIDS+=($!)
      ;;
    *)
      echo "no sound server kind '$kind' (pulseaudio or pipewire)" >&2
      return 1
      ;;
  esac
  if ! _sound_server_wait 30 _sound_server_answers; then
    echo "the private $kind did not answer within 30 s (logs: $dir/*.log)" >&2
    sound_server_stop
    return 1
  fi
}

# sound_server_add_sink NAME DESCRIPTION: a null sink of 48 kHz stereo, with its monitor.
sound_server_add_sink() {
  pactl load-module module-null-sink sink_name="$1" rate=48000 channels=2 \
    "sink_properties='device.description=\"$2\"'" >/dev/null || return 1
  # PipeWire makes the node a moment after the module is loaded.
  _sound_server_wait 30 _sound_server_has_sink "$1"
}
# A child that has ended stays a zombie until waited for.
_sound_server_gone() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [[ -z $state || $state == Z ]]
}
_sound_server_has_sink() { pactl list short sinks | awk '{print $2}' | grep -qx "$1"; }

# sound_server_start_test KIND DIR: the server of the audio tests: the virtual microphone
# "sonvex_mic" and "speakers", the default output.
sound_server_start_test() {
  sound_server_start "$1" "$2" || return 1
  sound_server_add_sink sonvex_mic "Sonvex Virtual Microphone" &&
    sound_server_add_sink speakers Speakers && pactl set-default-sink speakers >/dev/null || {
    echo "the private $1 did not make its sinks" >&2
    sound_server_stop
    return 1
  }
}

# sound_server_stop: ends the server started last (the PipeWire daemons in reverse
# order) and waits until it has gone.
sound_server_stop() {
  [[ -n $SOUND_SERVER_KIND ]] || return 0
  case $SOUND_SERVER_KIND in
    pulseaudio)
      XDG_RUNTIME_DIR=$SOUND_SERVER_DIR/run pulseaudio -k >/dev/null 2>&1 || true
      XDG_RUNTIME_DIR=$SOUND_SERVER_DIR/run _sound_server_wait 10 \
        eval '! _sound_server_answers' || true
      ;;
    pipewire)
      local i pid
      for ((i = ${#SOUND_SERVER_PIDS[@]} - 1; i >= 0; i--)); do
        pid=${SOUND_SERVER_PIDS[i]}
        kill -TERM "$pid" 2>/dev/null || true
        _sound_server_wait 10 _sound_server_gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
      done
      rm -f "$SOUND_SERVER_DIR/run/bus" "$SOUND_SERVER_DIR/run/pipewire-0"* || true
      ;;
  esac
  SOUND_SERVER_KIND=""
  SOUND_SERVER_PIDS=()
  return 0
}
