#!/usr/bin/env bash
# The main window's idle view and each settings section in one language (the argument,
# en or zh), light and dark, against their reference snapshots in testdata/ (renewed by
# update-shots.sh). The machine's DejaVu fonts have no Chinese glyphs: the Chinese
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

for mode in light dark; do
  main_look "$language" "$mode" || fail "the main window did not turn $language $mode"
  main_shot "$T/main-idle-$language-$mode.png" || fail "no snapshot of the main window in $language $mode"
  problem=$(differs_from "$SESSION_DIR/testdata/main-idle-$language-$mode.png" "$T/main-idle-$language-$mode.png")
  [[ -z $problem ]] || fail "$problem"
  window_look settings "$language" "$mode" || fail "the settings window did not turn $language $mode"
  for section in "${SETTINGS_SECTIONS[@]}"; do
    name=settings-$section-$language-$mode
    settings_shot "$section" "$T/$name.png" || { fail "no snapshot of $name"; continue; }
    problem=$(differs_from "$SESSION_DIR/testdata/$name.png" "$T/$name.png")
    [[ -z $problem ]] || fail "$problem"
  done
done
app_stop
finish
