#!/usr/bin/env bash
# Renews the reference snapshots in testdata/ after an intended change of the windows:
# takes them the way the checks do, under the same private session and fonts.
# Usage: update-shots.sh   (SONVEX_BINARY_DIR names the build, default ./build)
set -u
. "$(dirname "$0")/lib.sh"
session_start || { session_stop; exit 1; }
trap 'session_stop' EXIT
export FONTCONFIG_FILE=$SESSION_DIR/testdata/fonts.conf
app_start || exit 1
main_returning_en || { echo "the page did not come back after the reload" >&2; exit 1; }
main_shot "$SESSION_DIR/testdata/main-idle-en.png" || exit 1
echo "renewed $SESSION_DIR/testdata/main-idle-en.png"
hook eval main "document.querySelector('[data-action=settings]').click(); return 1;" >/dev/null
wait_until 60 page_ready settings || { echo "no settings window" >&2; exit 1; }
hook wait settings "document.documentElement.dataset.view === 'settings'" 60 || exit 1
for language in en zh; do
  for mode in light dark; do
    main_look "$language" "$mode" || { echo "the main window did not turn $language $mode" >&2; exit 1; }
    main_shot "$SESSION_DIR/testdata/main-idle-$language-$mode.png" || exit 1
    window_look settings "$language" "$mode" || { echo "the settings window did not turn $language $mode" >&2; exit 1; }
    for section in "${SETTINGS_SECTIONS[@]}"; do
      settings_shot "$section" "$SESSION_DIR/testdata/settings-$section-$language-$mode.png" || exit 1
    done
    echo "renewed the $language $mode snapshots"
  done
done
app_stop
