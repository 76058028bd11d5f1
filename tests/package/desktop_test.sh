#!/usr/bin/env bash
# `cmake --install` into a fresh prefix: the launcher entry starts the program under
# that prefix, and the installed desktop program, started through a link, writes an
# autostart entry that starts the installed program itself.
# Usage: desktop_test.sh BUILD_DIR
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$1
PREFIX=$(mktemp -d /tmp/sonvex-prefix.XXXXXX)
mkdir -p "$PREFIX/links"
ln -s ../bin/sonvex "$PREFIX/links/sonvex"
APP=$PREFIX/links/sonvex
. "$HERE/../desktop/lib.sh"
trap 'session_stop; rm -rf "$PREFIX"' EXIT

cmake --install "$BUILD" --prefix "$PREFIX" >"$PREFIX/install.log" 2>&1 ||
  { fail "cmake --install failed: $(tail -n 20 "$PREFIX/install.log")"; finish; }
entry=$PREFIX/share/applications/com.quillmar.sonvex.desktop
expect "launcher starts the installed program" "Exec=\"$PREFIX/bin/sonvex\"" "$(grep '^Exec=' "$entry")"
desktop-file-validate "$entry" >"$PREFIX/dfv.out" 2>&1 || fail "desktop-file-validate: $(cat "$PREFIX/dfv.out")"

session_start || { fail "the session did not start"; finish; }
app_start || { fail "the installed program did not start: $(tail -n 20 "$T/app.out")"; finish; }
expect "autostart enabled" "1" "$(hook eval main "await window.__sonvex.shell('autostart_enable', {}); return 1;")"
autostart=$CFG/autostart/com.quillmar.sonvex.desktop
expect "autostart starts the installed program" "Exec=\"$PREFIX/bin/sonvex\" --minimized" "$(grep '^Exec=' "$autostart")"
desktop-file-validate "$autostart" >"$T/dfv.out" 2>&1 || fail "desktop-file-validate: $(cat "$T/dfv.out")"
app_stop
finish
