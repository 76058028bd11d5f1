# A private desktop session for the desktop program's tests; source it, then:
#   session_start            Xvfb, a session bus (unix:path=), PulseAudio with the Sonvex
#                            null sink, the fake tray host (not with SESSION_TRAY=0) and
#                            the fake notifier
#   app_start [ARGS...]      sonvex in a loopback-only network namespace, reaching X,
#                            D-Bus and PulseAudio through their path sockets; returns
#                            once the main window's page is ready (APP_PID is set)
#   app_stop                 SIGTERM (the exit command's path), then waits for the end
#   in_ns CMD...             a command in a fresh loopback-only network namespace
#   hook ARGS...             tests/desktop/hook.py on the running program's hook
#   page_ready LABEL [AFTER] whether the window's page has reported ready (after AFTER,
#                            a ready_ms LABEL taken before a reload)
#   tray ARGS...             tests/desktop/fake_tray_host.py on the session bus
#   session_stop             ends everything started here and removes $T
# Variables: T (scratch folder), CFG (XDG_CONFIG_HOME), DATA (XDG_DATA_HOME), LOG (the
# program's sonvex.log), NOTIFY_LOG, OPENED_LOG, APP (the program), INV (sonvex-invoke),
# SIM (phone-sim), P (pids to end at session_stop).
# The caller sets APP, INV and SIM (or SONVEX_BINARY_DIR, from which they are taken).
# shellcheck shell=bash
SESSION_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${SONVEX_BINARY_DIR:=$SESSION_DIR/../../build}"
APP=${APP:-$SONVEX_BINARY_DIR/bin/sonvex}
INV=${INV:-$SONVEX_BINARY_DIR/bin/sonvex-invoke}
SIM=${SIM:-$SONVEX_BINARY_DIR/bin/phone-sim}
P=()
# The system's Python, which has the D-Bus and GObject bindings the fakes need.
PY=/usr/bin/python3
[[ -x $PY ]] || PY=python3

# wait_until SECONDS CMD...: polls CMD until it succeeds; false after the deadline.
wait_until() {
  local limit=$1 start=$SECONDS
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS - start < limit)) || return 1
    sleep 0.05
  done
}

# visible_windows ARGS...: the viewable windows that xdotool's search finds (ids, one a
# line). The search lists the windows and then reads each one's attributes: a window
# destroyed in between ends it with an X error (BadWindow) instead of being left out, so
# such a search is made again.
visible_windows() {
  local out i
  for ((i = 0; i < 50; i++)); do
    if out=$(xdotool search --onlyvisible "$@" 2>"$T/xdotool.err"); then
      echo "$out"
      return 0
    fi
    grep -q "X Error" "$T/xdotool.err" || return 1
  done
  return 1
}

session_start() {
  T=$(mktemp -d /tmp/sonvex-desktop.XXXXXX)
  CFG=$T/config
  DATA=$T/data
  LOG=$DATA/com.quillmar.sonvex/logs/sonvex.log
  NOTIFY_LOG=$T/notify.log
  OPENED_LOG=$T/opened.log
  mkdir -p "$CFG" "$DATA" "$T/home" "$T/run"
  chmod 700 "$T/run"
  : >"$NOTIFY_LOG"
  : >"$OPENED_LOG"

  # X: a display number of our own, on its path socket only.
  local n
  for n in $(seq 90 140); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || break
  done
  Xvfb ":$n" -nolisten tcp -screen 0 1280x800x24 >"$T/xvfb.log" 2>&1 &
  P+=($!)
  export DISPLAY=:$n
  wait_until 60 test -S "/tmp/.X11-unix/X$n" || { echo "Xvfb did not start" >&2; return 1; }

  export DBUS_SESSION_BUS_ADDRESS=unix:path=$T/bus
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
    >"$T/dbus.log" 2>&1 &
  P+=($!)
  wait_until 60 test -S "$T/bus" || { echo "dbus-daemon did not start" >&2; return 1; }

  export XDG_RUNTIME_DIR=$T/run
  unset PULSE_SERVER
  pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --log-target=file:"$T/pa.log" \
    -L module-native-protocol-unix \
    -L "module-null-sink sink_name=sonvex_mic rate=48000 channels=2 sink_properties='device.description=\"Sonvex Virtual Microphone\"'" \
    -L "module-null-sink sink_name=speakers sink_properties=device.description=Speakers" \
    -L module-always-sink >/dev/null 2>&1 || true
  wait_until 60 pactl info || { echo "PulseAudio did not start: $(tail -n 20 "$T/pa.log" 2>&1)" >&2; return 1; }
  pactl set-default-sink speakers >/dev/null 2>&1 || true

  ((${SESSION_TRAY:-1})) && tray_host_start
  "$PY" "$SESSION_DIR/fake_notifier.py" serve "$NOTIFY_LOG" >"$T/notifier.log" 2>&1 &
  P+=($!)
  wait_until 60 dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.Notifications
  export XDG_CONFIG_HOME=$CFG XDG_DATA_HOME=$DATA HOME=$T/home
  unset APPDATA SONVEX_LOG
  # Never the machine's system bus (its avahi-daemon would announce on real networks)
  # nor its usbmux daemon.
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$T/no-system-bus
  export USBMUXD_SOCKET_ADDRESS=UNIX:$T/no-usbmuxd.sock
}

# tray_host_start: the fake StatusNotifier host (session_start runs it unless
# SESSION_TRAY=0); returns once its watcher name is on the bus. TRAY_PID is set.
tray_host_start() {
  "$PY" "$SESSION_DIR/fake_tray_host.py" serve >>"$T/tray.log" 2>&1 &
  TRAY_PID=$!
  P+=("$TRAY_PID")
  wait_until 60 dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetNameOwner string:org.kde.StatusNotifierWatcher
}

in_ns() {
  unshare -n sh -c 'ip link set lo up 2>/dev/null; exec "$@"' in_ns "$@"
}

hook() { "$PY" "$SESSION_DIR/hook.py" --socket "$T/hook.sock" "$@"; }
tray() { "$PY" "$SESSION_DIR/fake_tray_host.py" "$@"; }

# ready_ms LABEL: when the window's page last reported ready (ms since the start), -1
# before that; fails when there is no such window.
ready_ms() {
  local line
  line=$(hook windows | grep -F "\"label\": \"$1\"") || return 1
  [[ $line =~ \"ready_ms\":\ (-?[0-9]+) ]] && echo "${BASH_REMATCH[1]}"
}
# page_ready LABEL [AFTER]: the window's page has reported ready (later than AFTER). Until
# then a page expression would be evaluated in the document being replaced.
page_ready() {
  local ms
  ms=$(ready_ms "$1") && ((ms > ${2:--1}))
}
main_ready() { page_ready main; }

# app_start [ARGS...]: with HOOK_SOCK, a second instance gets its own hook socket.
app_start() {
  local sock=${HOOK_SOCK:-$T/hook.sock} out=${APP_OUT:-$T/app.out}
  rm -f "$sock"
  # WebKit's own sandbox stays on (it starts inside the namespace, as root too).
  # exec all the way down, so APP_PID is the program's own process id.
  (exec unshare -n sh -c 'ip link set lo up 2>/dev/null; exec "$@"' in_ns \
    env SONVEX_TEST_HOOK="$sock" SONVEX_TEST_OPENER_LOG="$OPENED_LOG" \
    SONVEX_TEST_SCRIPT_DIALOG=accept "$APP" "$@" >"$out" 2>&1) &
  APP_PID=$!
  P+=("$APP_PID")
  if [[ -z ${HOOK_SOCK:-} ]]; then
    wait_until 120 main_ready || { echo "sonvex did not show its page; output:" >&2; tail -n 30 "$out" >&2; return 1; }
  fi
}

# app_stop [PID]: SIGTERM takes the exit command's path; waits for the end (60 s).
app_stop() {
  local pid=${1:-$APP_PID}
  kill -TERM "$pid" 2>/dev/null || return 0
  local start=$SECONDS
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS - start < 60)) || { kill -KILL "$pid" 2>/dev/null; break; }
    sleep 0.05
  done
  wait "$pid" 2>/dev/null
}

session_stop() {
  local pid
  for pid in "${P[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  pulseaudio -k >/dev/null 2>&1 || true
  for pid in "${P[@]}"; do wait "$pid" 2>/dev/null; done
  [[ -n ${T:-} && -d $T ]] && rm -rf "$T"
  P=()
}
