#!/usr/bin/env bash
# The main window's idle view and each settings section in one language (the argument,
# en or zh), light and dark, against their reference snapshots in testdata/ (renewed by
# update-shots.sh), region by region (compare_shots.py): the main window with any one
# of a few controls hidden must fail the comparison. The machine's DejaVu fonts have no Chinese glyphs: the Chinese
# shots hold the layout, the glyphs show as boxes.
# SONVEX_BINARY_DIR names the build (its bin/sonvex).
set -u
. "$(dirname "$0")/lib.sh"
language=${1:?usage: snapshots_test.sh en|zh}
skip_without_desktop
command -v compare >/dev/null || { echo "SKIP: ImageMagick's compare is missing"; exit 77; }
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT
export FONTCONFIG_FILE=$SESSION_DIR/testdata/fonts.conf

app_start || { fail "the program did not start"; finish; }
main_returning_en || { fail "the page did not come back after the reload"; finish; }
hook eval main "document.querySelector('[data-action=settings]').click(); return 1;" >/dev/null
{ wait_until 60 page_ready settings && hook wait settings "document.documentElement.dataset.view === 'settings'" 60; } ||
  { fail "the settings button opened no settings page"; finish; }

# The comparison must see any one control gone: the main window with one of these
# hidden (selector, the style that hides it) must differ from its reference.
ERASED=(
  ".title-line|visibility: hidden"
  ".window-status|visibility: hidden"
  "[data-field=server-port]|color: transparent"
  "[data-action=settings]|visibility: hidden"
)
erased_shot_problems() {
  local reference=$1 regions=$2 entry selector style i=0
  for entry in "${ERASED[@]}"; do
    IFS="|" read -r selector style <<<"$entry"
    i=$((i + 1))
    hook eval main "const e = document.querySelector('$selector'); if (!e) return 0;
      e.dataset.erased = e.getAttribute('style') || ''; e.setAttribute('style', '$style'); return 1;" | grep -qx 1 ||
      { fail "no $selector in the main window"; continue; }
    main_shot "$T/erased-$i.png" || fail "no snapshot with $selector hidden"
    [[ -n $(differs_from "$reference" "$T/erased-$i.png" "$regions") ]] ||
      fail "the main window with $selector hidden matches its reference"
    hook eval main "const e = document.querySelector('$selector'); e.setAttribute('style', e.dataset.erased);
      delete e.dataset.erased; return 1;" >/dev/null
  done
}

for mode in light dark; do
  main_look "$language" "$mode" || fail "the main window did not turn $language $mode"
  name=main-idle-$language-$mode
  { main_shot "$T/$name.png" && shot_regions main "$T/$name.json"; } || fail "no snapshot of the main window in $language $mode"
  problem=$(differs_from "$SESSION_DIR/testdata/$name.png" "$T/$name.png" "$T/$name.json")
  [[ -z $problem ]] || fail "$problem"
  [[ $mode == light ]] && erased_shot_problems "$SESSION_DIR/testdata/$name.png" "$T/$name.json"
  window_look settings "$language" "$mode" || fail "the settings window did not turn $language $mode"
  for section in "${SETTINGS_SECTIONS[@]}"; do
    name=settings-$section-$language-$mode
    { settings_shot "$section" "$T/$name.png" && shot_regions settings "$T/$name.json"; } ||
      { fail "no snapshot of $name"; continue; }
    problem=$(differs_from "$SESSION_DIR/testdata/$name.png" "$T/$name.png" "$T/$name.json")
    [[ -z $problem ]] || fail "$problem"
  done
done
app_stop
finish
