#!/usr/bin/env bash
# First paint of the desktop program's windows (not a ctest), on the wall clock from the
# launch (main window, STARTS warm starts) or from the settings button's click (settings
# window, each start): when the window was first mapped on the X server, when its page
# reported its first frame, and how long it showed before that (the black box).
# Usage: measure_first_paint.sh [STARTS]   (SONVEX_BINARY_DIR names the build, default ./build)
set -u
. "$(dirname "$0")/lib.sh"
STARTS=${1:-5}
command -v xdotool >/dev/null || { echo "xdotool is missing" >&2; exit 1; }
session_start || exit 1
trap 'session_stop' EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# watch START NAME LABEL: polls until the window NAME is viewable and LABEL's page is ready;
# prints "mapped painted black" in ms after START.
watch() {
  local start=$1 name=$2 label=$3 mapped=-1 painted=-1 t
  while ((mapped < 0 || painted < 0)); do
    t=$(($(now_ms) - start))
    ((t > 60000)) && break
    if ((mapped < 0)) && xdotool search --onlyvisible --name "^$name\$" >/dev/null 2>&1; then mapped=$t; fi
    if ((painted < 0)) && page_ready "$label" 2>/dev/null; then painted=$t; fi
  done
  local black=$((painted - mapped))
  ((black < 0)) && black=0
  echo "$mapped $painted $black"
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

# One start first, so that the later ones are warm.
app_start || exit 1
app_stop
main_rows=() settings_rows=()
for ((i = 1; i <= STARTS; i++)); do
  rm -f "$T/hook.sock"
  start=$(now_ms)
  HOOK_SOCK=$T/hook.sock app_start
  main_rows+=("$(watch "$start" Sonvex main)")
  wait_until 60 main_ready || exit 1
  hook wait main "document.documentElement.dataset.view === 'app'" 60 >/dev/null || exit 1
  start=$(now_ms)
  hook eval main "document.querySelector('[data-action=settings]').click(); return 1;" >/dev/null
  settings_rows+=("$(watch "$start" Settings settings)")
  app_stop
done
report() {
  local what=$1 mapped=() painted=() black=() row
  shift
  for row in "$@"; do
    read -r m p b <<<"$row"
    mapped+=("$m") painted+=("$p") black+=("$b")
  done
  echo "$what (ms): mapped ${mapped[*]}; painted ${painted[*]}; shown unpainted ${black[*]}" \
    "| medians: mapped $(median "${mapped[@]}"), painted $(median "${painted[@]}"), shown unpainted $(median "${black[@]}")"
}
report "main window from launch" "${main_rows[@]}"
report "settings window from the click" "${settings_rows[@]}"
