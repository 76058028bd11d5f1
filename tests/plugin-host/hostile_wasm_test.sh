#!/usr/bin/env bash
# Hostile WebAssembly modules under `plugin-host run`: the corpus in
# sonvex-plugin/wasm/testdata/hostile and the large cases its generate.py writes.
# Each must end with its expected line and an exit status of 0 or 1 (never a
# crash or an abort), within a bounded peak memory; then one of them saved as
# enabled must not stop the plugin host from starting.
# Usage: hostile_wasm_test.sh PATH_TO_PLUGIN_HOST CORPUS_DIR
set -u
TOOL=$1
CORPUS=$2
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export XDG_CONFIG_HOME=$T/cfg HOME=$T/home LANG=C.UTF-8
unset APPDATA SONVEX_LOG DISPLAY
CFG=$XDG_CONFIG_HOME/sonvex
FAILURES=0
MAX_RSS_KB=1048576

fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

# The peak memory is part of the verdict: without the tool the test cannot judge it.
[[ -x /usr/bin/time ]] || { echo "FAIL: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }

# plugin DIR ENTRY_FILE ID: a wasm plugin folder around ENTRY_FILE.
plugin() {
  mkdir -p "$1"
  local name=main.${2##*.}
  cp "$2" "$1/$name"
  printf '{"id":"%s","name":"H","version":"1.0.0","runtime":"wasm","entry":"%s"}' "$3" "$name" \
    >"$1/plugin.json"
}

# check NAME DIR WANTS OPS...: runs the plugin, then looks for each wanted line.
check() {
  local name=$1 dir=$2 wants=$3
  shift 3
  local rss
  /usr/bin/time -f %M -o "$T/rss" "$TOOL" run "$dir" "$@" >"$T/out" 2>"$T/err"
  RC=$?
  rss=$(tail -n 1 "$T/rss")
  [[ $RC == 0 || $RC == 1 ]] || fail "$name: exit status $RC: $(tail -n 3 "$T/err")"
  if [[ ! $rss =~ ^[0-9]+$ ]]; then
    fail "$name: no peak memory from /usr/bin/time: $rss"
  elif ((rss > MAX_RSS_KB)); then
    fail "$name: peak memory $rss KiB"
  fi
  while IFS= read -r want; do
    [[ -z $want ]] && continue
    local found=0
    while IFS= read -r line; do
      if [[ $want == *'*' ]]; then
        [[ $line == "${want%\*}"* ]] && found=1
      else
        [[ $line == "$want" ]] && found=1
      fi
    done <"$T/out"
    ((found)) || fail "$name: [$want] not in [$(<"$T/out")]"
  done <<<"$wants"
}

count=0
for wat in "$CORPUS"/*.wat; do
  name=$(basename "$wat" .wat)
  ops=$(sed -n 's/^;; ops: //p' "$wat")
  wants=$(sed -n 's/^;; want: //p' "$wat")
  [[ -n $wants ]] || fail "$name: no want line"
  plugin "$T/p/$name" "$wat" "dev.hostile.${name//_/-}"
  # shellcheck disable=SC2086 # ops are words
  check "$name" "$T/p/$name" "$wants" $ops
  count=$((count + 1))
done
((count >= 10)) || fail "only $count corpus cases"

python3 "$CORPUS/generate.py" "$T/gen" || fail "generate.py"
for module in "$T"/gen/*.wasm "$T"/gen/*.wat; do
  name=gen-$(basename "$module" | tr ._ --)
  plugin "$T/p/$name" "$module" "dev.hostile.$name"
  check "$name" "$T/p/$name" "$(<"$module.want")" process:960:2
done

# A module that aborted the host at load, saved as enabled: the host still starts.
mkdir -p "$CFG/plugins"
plugin "$CFG/plugins/table" "$CORPUS/table_4g.wat" dev.hostile.table
"$TOOL" mark dev.hostile.table enabled >"$T/out" 2>"$T/err" || fail "mark: $(<"$T/err")"
for round in 1 2; do
  "$TOOL" list >"$T/out" 2>"$T/err"
  RC=$?
  [[ $RC == 0 ]] || fail "start $round: exit status $RC: $(tail -n 3 "$T/err")"
  [[ $(<"$T/out") == *'"id":"dev.hostile.table"'*'"enabled":true,"loaded":false'* ]] ||
    fail "start $round: [$(<"$T/out")]"
  [[ $(<"$T/err") == *"table of 4294967295 elements exceeds the limit of 65536 elements"* ]] ||
    fail "start $round: no load error in [$(<"$T/err")]"
done

if ((FAILURES > 0)); then
  echo "$FAILURES failure(s)" >&2
  exit 1
fi
echo "all hostile module checks passed"
