# Shared by the package tests: the private configuration of tests/cli/lib.sh, and the
# package of package-build unpacked into a fresh root (R is its /usr).
# Usage: . lib.sh PACKAGE_DIR
# shellcheck shell=bash
. "$(dirname "${BASH_SOURCE[0]}")/../cli/lib.sh" ""
DEB=$(ls "$1"/sonvex_*.deb 2>/dev/null | head -n 1)
[[ -f $DEB ]] || { fail "no package in $1 (package-build makes it)"; finish; }
dpkg -x "$DEB" "$T/root" || { fail "dpkg -x $DEB failed"; finish; }
R=$T/root/usr
CLI=$R/bin/sonvex-cli
