# Checks shared by the desktop scripts: failures are counted, the session ends on exit.
# shellcheck shell=bash
. "$(dirname "${BASH_SOURCE[0]}")/session.sh"
FAILURES=0
fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}
expect() { [[ "$3" == "$2" ]] || fail "$1: got [$3], want [$2]"; }
expect_has() { [[ "$3" == *"$2"* ]] || fail "$1: [$2] not in [$3]"; }
logged() { grep -qF -- "$1" "$LOG"; }
# A command through the page's bridge, as the front end makes it; prints the JSON
# answer, or {"error": text} when it rejects.
invoke() {
  hook eval "${3:-main}" "try { return await window.__sonvex.invoke('$1', ${2:-{\}}); } catch (e) { return {error: e}; }"
}
finish() {
  session_stop
  if ((FAILURES > 0)); then
    echo "$FAILURES check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
skip_without_desktop() {
  local tool
  for tool in Xvfb dbus-daemon unshare python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
  done
  unshare -n true 2>/dev/null || { echo "SKIP: cannot create a network namespace"; exit 77; }
  "$PY" -c 'import dbus, gi' 2>/dev/null || { echo "SKIP: python3-dbus or python3-gi missing"; exit 77; }
}

# The main window as a returning English user sees it: the guide done, English texts,
# the light colours whatever the system prefers. Reloads the page and returns once the
# new one is ready.
main_returning_en() {
  local before
  before=$(ready_ms main) || return 1
  hook eval main "localStorage.setItem('sonvex_onboarding_completed', 'true');
    localStorage.setItem('sonvex_language', 'en'); localStorage.setItem('sonvex_color_mode', 'light');
    window.__before = true;
    setTimeout(() => location.reload(), 0); return 1;" >/dev/null
  wait_until 60 page_ready main "$before" || return 1
  hook wait main "window.__before === undefined && document.documentElement.dataset.view === 'app'" 60
}

# main_shot PATH: the main window's view as a PNG file, once its page has settled:
# fonts loaded, no animation running, two more frames painted.
main_shot() {
  hook wait main "document.fonts.status === 'loaded' &&
    document.getAnimations().every((a) => a.playState !== 'running')" 60 || return 1
  hook eval main "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;" \
    >/dev/null || return 1
  hook snapshot main "$1"
}

# main_status TITLE [SECONDS]: waits until the main window's status card shows TITLE.
main_status() {
  hook wait main "document.querySelector('.window-status')?.textContent.trim() === $("$PY" -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1")" "${2:-60}"
}

# main_look LANGUAGE MODE: the main window in that language and colour mode, as another
# window's choice reaches it (storage events), without a reload.
main_look() { window_look main "$1" "$2"; }

# The settings window's sections that the reference snapshots cover.
SETTINGS_SECTIONS=(general audio equalizer appearance plugins about)

# window_look LABEL LANGUAGE MODE: like main_look, for any window.
window_look() {
  hook eval "$1" "for (const [key, value] of [['sonvex_language', '$2'], ['sonvex_color_mode', '$3']]) {
      localStorage.setItem(key, value);
      window.dispatchEvent(new StorageEvent('storage', { key, newValue: value, storageArea: localStorage }));
    } return 1;" >/dev/null
  hook wait "$1" "document.documentElement.classList.contains('$3') && document.documentElement.lang.startsWith('$2')" 30
}

# settings_shot SECTION PATH: that section of the settings window as a PNG file, once
# it has settled (fonts loaded, no animation running, two more frames painted).
settings_shot() {
  hook eval settings "document.querySelector('.settings-nav-item[data-id=\"$1\"]').click(); return 1;" >/dev/null
  # Also until the section's own enter transition has let go of it (its classes gone) and
  # the list is back at the top: a shot taken a frame early sits a pixel lower.
  hook wait settings "document.querySelector('[data-section-body=\"$1\"]') && document.fonts.status === 'loaded' &&
    !document.querySelector('[class*=\"fade-slide-\"]') && document.querySelector('.settings-scrollbar').scrollTop === 0 &&
    document.getAnimations().every((a) => a.playState !== 'running')" 60 || return 1
  # The log's path names the test's own folder: one fixed text instead.
  hook eval settings "document.querySelectorAll('.about-log-path').forEach((e) => (e.textContent = '/var/log/sonvex/sonvex.log'));
    for (let i = 0; i < 4; i++) await new Promise((r) => requestAnimationFrame(r)); return 1;" \
    >/dev/null || return 1
  hook snapshot settings "$2"
}

# shot_regions LABEL PATH: the boxes of what the window's page shows now (its bars,
# cards, controls, icons and texts) as JSON, for differs_from.
shot_regions() {
  hook eval "$1" "$(<"$SESSION_DIR/shot_regions.js")" >"$2"
}

# differs_from REFERENCE SHOT [REGIONS]: prints the failure when a region of the shot (a
# box of REGIONS or a tile of the grid, compare_shots.py) differs from the reference
# beyond what anti-aliased edges may; nothing when the shot matches.
differs_from() {
  local found
  [[ -f $1 ]] || { echo "no reference $1; make it with update-shots.sh"; return; }
  found=$("$PY" "$SESSION_DIR/compare_shots.py" "$1" "$2" ${3:+"$3"} 2>&1) && return
  # SONVEX_SHOTS_OUT keeps the shots that differ, to look at.
  [[ -n ${SONVEX_SHOTS_OUT:-} ]] && cp "$2" "$SONVEX_SHOTS_OUT/"
  echo "$2 differs from $1 in $(wc -l <<<"$found") region(s), first $(head -n 3 <<<"$found" | paste -sd ';');" \
    "renew it with update-shots.sh after an intended change"
}

# CPU of processes, from /proc: a process and all its descendants; the user and system
# time of the processes, and of one process's main thread, in clock ticks.
tree_pids() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree_pids "$child"; done
}
jiffies() {
  local total=0 pid stat
  for pid in "$@"; do
    stat=$(cat /proc/"$pid"/stat 2>/dev/null) || continue
    stat=${stat##*) }
    set -- $stat
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
thread_jiffies() {
  local stat
  stat=$(cat /proc/"$1"/task/"$1"/stat) && stat=${stat##*) } && set -- $stat && echo $((${12} + ${13}))
}

# Drags the Settings window's gain slider end to end in 100 steps of 20 ms, as a
# hand does; prints the value the slider shows afterwards.
drag_gain_slider() {
  local x0 x1 y step moves
  read -r x0 x1 y < <(hook eval settings "const r = document.querySelector('.gain-card input.md3-slider').getBoundingClientRect();
  return [window.screenX + r.x + 4, window.screenX + r.x + r.width - 4, window.screenY + r.y + r.height / 2].map(Math.round).join(' ');" | tr -d '"')
  moves=(mousemove "$x0" "$y" mousedown 1)
  for step in $(seq 1 100); do moves+=(sleep 0.02 mousemove "$((x0 + (x1 - x0) * step / 100))" "$y"); done
  xdotool "${moves[@]}" mouseup 1
  hook eval settings "return document.querySelector('.gain-card input.md3-slider').value;" | tr -d '"'
}

# No animation of the page is running.
SETTLED='document.getAnimations().every((a) => a.playState !== "running")'
# Opens Settings with the main window's button and waits until its page is still.
open_settings() {
  hook eval main "document.querySelector('[data-action=settings]').click(); return 1;" >/dev/null
  wait_until 60 page_ready settings &&
    hook wait settings "document.documentElement.dataset.view === 'settings' && $SETTLED" 60
}
# Opens Settings, then its SECTION page, and waits until READY (a selector) is on it and
# the page is still. Returns 1 when no settings page came, 2 when the section did not.
open_settings_section() {
  open_settings || return 1
  hook eval settings "document.querySelector('.settings-nav-item[data-id=\"$1\"]').click(); return 1;" \
    >/dev/null
  hook wait settings "document.querySelector('$2') && $SETTLED" 30 || return 2
}
