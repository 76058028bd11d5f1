#!/usr/bin/env bash
# ./dev test's count of skipped tests, on the JUnit files of real ctest passes over a
# small test project: a skip of any kind fails the run and is listed with its reason,
# --allow lists it and passes, a pass without results fails.
# Usage: skipped_tests_test.sh
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
FAILURES=0
fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

# project NAME LINES...: a ctest project of its own in $T/NAME.
project() {
  mkdir -p "$T/$1"
  local name=$1
  shift
  printf '%s\n' "$@" >"$T/$name/CTestTestfile.cmake"
}
PASSES='add_test(passes sh -c "echo fine")'
project clean "$PASSES"
project script "$PASSES" 'add_test(no-namespace sh -c "echo \"SKIP (part): no tool\"; echo \"SKIP: cannot create a network namespace\"; exit 77")' \
  'set_tests_properties(no-namespace PROPERTIES SKIP_RETURN_CODE 77)'
# As gtest prints a GTEST_SKIP and as gtest_discover_tests marks it.
project gtest "$PASSES" \
  'add_test(Pulse.Opens sh -c "printf \"[ RUN      ] Pulse.Opens\\nx_test.cpp:4: Skipped\\nno test sound server\\n\\n[  SKIPPED ] Pulse.Opens (0 ms)\\n\"")' \
  'set_tests_properties(Pulse.Opens PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")'
project missing "$PASSES" "add_test(gone $T/no-such-program)"
project disabled "$PASSES" 'add_test(off sh -c "exit 0")' 'set_tests_properties(off PROPERTIES DISABLED TRUE)'
for p in clean script gtest missing disabled; do
  ctest --test-dir "$T/$p" --output-junit "$T/$p.xml" >"$T/$p.ctest" 2>&1
  [[ -s $T/$p.xml ]] || fail "ctest wrote no JUnit file for $p: $(cat "$T/$p.ctest")"
done

# case: files, flags | exit status | what the report must say (| separated)
CASES=(
  "clean.xml||0|skipped tests: none of 1"
  "script.xml||1|skipped tests: 1 of 2|no-namespace (script): SKIP: cannot create a network namespace|a skipped test is a failure"
  "gtest.xml||1|Pulse.Opens (gtest): no test sound server"
  "missing.xml||1|gone (missing): "
  "disabled.xml||1|off (disabled): "
  "clean.xml script.xml gtest.xml|--allow|0|skipped tests: 2 of 5|no-namespace (script)|Pulse.Opens (gtest)|skipped tests allowed"
  "clean.xml nothing.xml|--allow|1|nothing: no results: the pass did not run"
)
for c in "${CASES[@]}"; do
  IFS='|' read -r -a f <<<"$c"
  files=()
  for x in ${f[0]}; do files+=("$T/$x"); done
  out=$(/usr/bin/python3 "$HERE/skipped_tests.py" ${f[1]} "${files[@]}" 2>&1)
  rc=$?
  [[ $rc == "${f[2]}" ]] || fail "[${f[0]} ${f[1]}] exited $rc, want ${f[2]}: $out"
  for want in "${f[@]:3}"; do
    [[ $out == *"$want"* ]] || fail "[${f[0]} ${f[1]}] does not say [$want]: $out"
  done
done

# CI never lets a skip pass, whatever the machine's environment says.
grep -qx 'env -u SONVEX_ALLOW_SKIPS ./dev test' "$HERE/../../.ci/run" || fail ".ci/run may allow skipped tests"

if ((FAILURES > 0)); then
  echo "$FAILURES check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
