#!/usr/bin/env bash
# The settings window in the real shell: opened from the main window's button, a
# pointer click on a processing card's header changes settings.json; a pointer drag up on
# an equalizer band raises it and a drag down lowers it; with a simulated
# phone streaming, the Audio section's spectrum canvas gets drawn pixels; destroying
# the window stops the spectrum events while the level events go on.
# SONVEX_BINARY_DIR names the build (its bin/sonvex, bin/phone-sim).
set -u
. "$(dirname "$0")/lib.sh"
skip_without_desktop
command -v xdotool >/dev/null || { echo "SKIP: xdotool is missing"; exit 77; }
[[ -x $SIM ]] || { echo "SKIP: no phone-sim at $SIM"; exit 77; }
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT
app_start || { fail "the program did not start"; finish; }
SETTINGS=$CFG/sonvex/settings.json

settled=$SETTLED
open_settings_section audio '[data-section-body="audio"] .spectrum-canvas'
case $? in
  1) fail "the settings button opened no settings page"; finish ;;
  2) fail "no Audio section" ;;
esac

# --- a click on a card header ---------------------------------------------------------
stored() { "$PY" -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])).get(sys.argv[2])))' "$SETTINGS" "$1"; }
stored_is() { [[ $(stored "$1") == "$2" ]]; }
wait_until 30 test -s "$SETTINGS" || fail "no settings.json"
expect "noise suppression at first" false "$(stored nsEnabled)"
# The settings window is the one mapped last, so it is on top where the windows overlap.
read -r x y < <(hook eval settings "const r = document.querySelector('.ns-card .dsp-card-title').getBoundingClientRect();
  return (window.screenX + r.x + r.width / 2).toFixed(0) + ' ' + (window.screenY + r.y + r.height / 2).toFixed(0);" | tr -d '"')
xdotool mousemove "$x" "$y" click 1
wait_until 30 stored_is nsEnabled true || fail "the header click did not reach settings.json: $(stored nsEnabled)"
hook wait settings "document.querySelector('.ns-card [role=switch]').getAttribute('aria-checked') === 'true'" 30 ||
  fail "the switch does not show the new state"

# --- an equalizer band dragged with the pointer -----------------------------------------
hook eval settings "document.querySelector('.settings-nav-item[data-id=\"equalizer\"]').click(); return 1;" >/dev/null
hook wait settings "document.querySelector('.equalizer-band [data-band=\"3\"]') && $settled" 30 || fail "no Equalizer section"
hook eval settings "document.querySelector('.equalizer-head [role=switch]').click(); return 1;" >/dev/null
band() { "$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["equalizer"]["gains"][3])' "$SETTINGS"; }
band_above() { "$PY" -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1]))["equalizer"]["gains"][3] > float(sys.argv[2]) else 1)' "$SETTINGS" "$1"; }
band_below() { "$PY" -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1]))["equalizer"]["gains"][3] < float(sys.argv[2]) else 1)' "$SETTINGS" "$1"; }
enabled() { [[ $("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["equalizer"]["enabled"])' "$SETTINGS") == True ]]; }
wait_until 30 enabled || fail "the equalizer did not switch on"
hook wait settings "!document.querySelector('.equalizer-controls').classList.contains('is-disabled') && $settled" 30 ||
  fail "the bands stayed disabled"
read -r bx by bh < <(hook eval settings "const r = document.querySelector('.equalizer-band [data-band=\"3\"]').getBoundingClientRect();
  return [window.screenX + r.x + r.width / 2, window.screenY + r.y + r.height / 2, r.height].map(Math.round).join(' ');" | tr -d '"')
# drag FROM_Y TO_Y: the pointer pressed at the band's centre line, moved in steps, released.
drag() {
  local moves=(mousemove "$bx" "$1" mousedown 1) step
  for step in $(seq 1 20); do moves+=(sleep 0.02 mousemove "$bx" "$(($1 + ($2 - $1) * step / 20))"); done
  xdotool "${moves[@]}" mouseup 1
}
drag "$by" "$((by - bh * 3 / 10))"
wait_until 30 band_above 3 || fail "a drag up did not raise the band: $(band) dB"
hook wait settings "Number(document.querySelector('.equalizer-band [data-band=\"3\"]').getAttribute('aria-valuenow') ?? document.querySelector('.equalizer-band [data-band=\"3\"]').value) > 3" 10 ||
  fail "the band does not show the raised value"
drag "$by" "$((by + bh * 3 / 10))"
wait_until 30 band_below -3 || fail "a drag down did not lower the band: $(band) dB"
hook eval settings "document.querySelector('.settings-nav-item[data-id=\"audio\"]').click(); return 1;" >/dev/null
hook wait settings "document.querySelector('[data-section-body=\"audio\"] .spectrum-canvas') && $settled" 30 ||
  fail "no Audio section again"

# --- the spectrum with a phone streaming ------------------------------------------------
painted="(() => { const c = document.querySelector('.spectrum-canvas');
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  for (let i = 3; i < d.length; i += 4) if (d[i] > 0) return true; return false; })()"
expect "a blank canvas before any audio" false "$(hook eval settings "return $painted;")"
PORT=18556
expect "start" "\"Server started on port $PORT\"" \
  "$(invoke start_server "{port: $PORT, mode: 'wifi', bindAddress: '127.0.0.1'}")"
hook eval main "window.__spectra = 0; window.__levels = 0;
  window.__sonvex.listen('audio-spectrum', () => window.__spectra++);
  window.__sonvex.listen('audio-level', () => window.__levels++); return 1;" >/dev/null
nsenter -t "$APP_PID" -n "$SIM" --port "$PORT" --duration 600 >"$T/phone.out" 2>&1 &
P+=($!)
hook wait main "window.__spectra >= 3" 60 || fail "no spectrum events while the phone streams"
hook wait settings "$painted" 30 || fail "the spectrum canvas stayed blank while the phone streams"

# --- a custom stylesheet saved in the settings window applies in the main window ---------
hook eval settings "localStorage.setItem('sonvex_theme_v2_css', 'body { --probe-mark: 7px; }'); return 1;" >/dev/null
hook wait main "getComputedStyle(document.body).getPropertyValue('--probe-mark').trim() === '7px'" 30 ||
  fail "the custom stylesheet did not reach the main window"

# --- destroying the window ---------------------------------------------------------------
hook eval settings "setTimeout(() => window.__sonvex.shell('window_destroy', {}), 0); return 1;" >/dev/null
gone() { ! hook windows | grep -q '"label": "settings"'; }
wait_until 30 gone || fail "the settings window was not destroyed"
spectra=$(hook eval main 'return window.__spectra;')
levels=$(hook eval main 'return window.__levels;')
hook wait main "window.__levels >= $levels + 10" 60 || fail "the level events stopped too"
after=$(hook eval main 'return window.__spectra;')
# One event may have been on its way when the window went.
((after <= spectra + 1)) || fail "spectrum events went on after the settings window was destroyed ($spectra -> $after)"
app_stop
finish
