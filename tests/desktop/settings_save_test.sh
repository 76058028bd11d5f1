#!/usr/bin/env bash
# Saves in the real shell: a slider dragged through 100 pointer steps writes
# settings.json a few times a second and stores the value it stopped at; while
# another program holds the configuration folder, saves leave the main loop free; a
# save that fails is told in the page's notice and the control goes back to the
# stored value; changes made right before the program ends are on disk after it.
# SONVEX_BINARY_DIR names the build (its bin/sonvex).
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
command -v xdotool >/dev/null || { echo "SKIP: xdotool is missing"; exit 77; }
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT
app_start || { fail "the program did not start"; finish; }
DIR=$CFG/sonvex
SETTINGS=$DIR/settings.json
stored() { "$PY" -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])).get(sys.argv[2])))' "$SETTINGS" "$1" 2>/dev/null; }
stored_is() { [[ $(stored "$1") == "$2" ]]; }
# The same number, whatever its written form (5 and 5.0).
stored_near() { "$PY" -c 'import json,sys; sys.exit(0 if abs(json.load(open(sys.argv[1]))[sys.argv[2]] - float(sys.argv[3])) < 1e-6 else 1)' "$SETTINGS" "$1" "$2" 2>/dev/null; }

open_settings_section audio '.gain-card input.md3-slider'
case $? in
  1) fail "the settings button opened no settings page"; finish ;;
  2) fail "no Audio section"; finish ;;
esac
wait_until 30 test -s "$SETTINGS" || fail "no settings.json"

# --- a drag of 100 pointer steps --------------------------------------------------------
"$PY" "$SESSION_DIR/count_writes.py" "$DIR" settings.json >"$T/writes" 2>"$T/writes.err" &
COUNTER=$!
P+=("$COUNTER")
wait_until 30 grep -q ready "$T/writes.err" || fail "the write counter did not start"
started=$(date +%s%N)
shown=$(drag_gain_slider)
wait_until 30 stored_near gain "$shown" || fail "the value the drag stopped at is not stored: $(stored gain), shown $shown"
took_ms=$((($(date +%s%N) - started) / 1000000))
kill -TERM "$COUNTER"
wait "$COUNTER" 2>/dev/null
writes=$(cat "$T/writes")
# Saves start at least a quarter of a second apart, however slow the machine.
echo "the drag: $writes writes of settings.json in $took_ms ms"
((writes >= 1 && writes <= took_ms / 250 + 1)) || fail "a drag wrote settings.json $writes times in $took_ms ms"

# --- saves while another program holds the configuration folder -------------------------
"$PY" -c 'import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
while not os.path.exists(sys.argv[2]):
    time.sleep(0.05)' "$DIR" "$T/release" >"$T/holder" 2>&1 &
P+=($!)
wait_until 30 grep -q held "$T/holder" || fail "the folder lock was not taken"
hook eval main "window.__saved = 0;
  for (const [name, args] of [['save_ui_prefs', {language: 'en', themeColor: 'held'}],
                              ['save_server_prefs', {prefs: {port: 18777}}]])
    window.__sonvex.invoke(name, args).then(() => window.__saved++, () => window.__saved++);
  return 1;" >/dev/null
hook eval settings "const s = document.querySelector('.gain-card input.md3-slider');
  s.value = s.min; s.dispatchEvent(new Event('input')); return 1;" >/dev/null
# Each answer needs the main loop: one that waits for the disk never gives it. The
# preferences are read on it while their save waits.
expect "the main window answers while the folder is held" 1 "$(timeout 60 "$PY" "$SESSION_DIR/hook.py" --socket "$T/hook.sock" eval main \
  "const prefs = await window.__sonvex.invoke('get_server_prefs'); return typeof prefs.port === 'number' ? 1 : 0;")"
expect "the settings window answers while the folder is held" 1 "$(timeout 60 "$PY" "$SESSION_DIR/hook.py" --socket "$T/hook.sock" eval settings 'return 1;')"
: >"$T/release"
hook wait main "window.__saved === 2" 60 || fail "the held saves were not answered after the lock went"
wait_until 30 stored_near gain "$(hook eval settings "return document.querySelector('.gain-card input.md3-slider').min;" | tr -d '"')" ||
  fail "the slider's value set while the folder was held is not stored: $(stored gain)"
grep -q '"port": 18777' "$DIR/server.json" || fail "the held server preferences save is not stored"

# --- a save that fails --------------------------------------------------------------------
before=$(stored nsEnabled)
mv "$SETTINGS" "$T/settings.json.kept"
mkdir "$SETTINGS"
hook eval settings "document.querySelector('.ns-card .dsp-card-header').click(); return 1;" >/dev/null
hook wait settings "document.querySelector('.message-box.is-error')?.textContent.includes('settings.json')" 30 ||
  fail "a failed save told nothing: $(hook eval settings "return document.querySelector('.message-box')?.textContent ?? 'no notice';")"
expect "the switch after a failed save" "$before" \
  "$(hook eval settings "return document.querySelector('.ns-card [role=switch]').getAttribute('aria-checked');" | tr -d '"')"
hook eval settings "document.querySelector('.message-box-confirm').click(); return 1;" >/dev/null
rmdir "$SETTINGS"
mv "$T/settings.json.kept" "$SETTINGS"

# --- changes right before the end ---------------------------------------------------------
dereverb=$(stored dereverbEnabled)
hook eval settings "document.querySelector('.ns-card .dsp-card-header').click();
  document.querySelector('.dereverb-card .dsp-card-header').click(); return 1;" >/dev/null
app_stop
want_ns=$([[ $before == true ]] && echo false || echo true)
want_dereverb=$([[ $dereverb == true ]] && echo false || echo true)
expect "noise suppression stored at the end" "$want_ns" "$(stored nsEnabled)"
expect "dereverberation stored at the end" "$want_dereverb" "$(stored dereverbEnabled)"
finish
