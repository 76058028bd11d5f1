#!/usr/bin/env bash
# The Debian package of the build tree, made by CPack as ./dev package makes it, into
# OUT (emptied first); the package tests unpack it from there.
# Usage: build_package.sh BUILD_DIR OUT
set -u
BUILD=$1
OUT=$2
rm -rf "$OUT"
mkdir -p "$OUT"
if ! cpack --config "$BUILD/CPackConfig.cmake" -B "$OUT" >"$OUT/cpack.log" 2>&1; then
  cat "$OUT/cpack.log" >&2
  echo "FAIL: cpack did not make the package" >&2
  exit 1
fi
# The staged tree is not needed once the package is made.
rm -rf "$OUT/_CPack_Packages"
debs=("$OUT"/sonvex_*.deb)
[[ -f ${debs[0]} && ${#debs[@]} -eq 1 ]] || { echo "FAIL: no single package in $OUT: ${debs[*]}" >&2; exit 1; }
echo "package: ${debs[0]} ($(stat -c %s "${debs[0]}") bytes)"
