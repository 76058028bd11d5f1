#!/usr/bin/env bash
# plugin-host's market downloads, previews, update checks and updates against a
# loopback HTTPS server with Range routes, whose certificate the tool is told to
# trust (PLUGIN_HOST_TEST_CA); a second server's certificate it must refuse, and
# plain http addresses are refused for plugin code.
# Usage: market_test.sh PATH_TO_PLUGIN_HOST RANGE_SERVER_PY
set -u
TOOL=$1
SERVER=$2
T=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$T/cfg XDG_CACHE_HOME=$T/cache HOME=$T/home LANG=C.UTF-8
export no_proxy=127.0.0.1,localhost
unset APPDATA SONVEX_LOG DISPLAY https_proxy http_proxy HTTPS_PROXY
CFG=$XDG_CONFIG_HOME/sonvex
DL=$XDG_CACHE_HOME/sonvex/downloads
PY=/usr/bin/python3
FAILURES=0

fail() {
  echo "FAIL: $*  (stderr: $(tail -n 4 "$T/err" 2>/dev/null))" >&2
  FAILURES=$((FAILURES + 1))
}
run() {
  "$TOOL" "$@" >"$T/out" 2>"$T/err"
  RC=$?
  OUT=$(<"$T/out")
  ERR=$(<"$T/err")
}
expect() { [[ "$3" == "$2" ]] || fail "$1: got [$3], want [$2]"; }
expect_has() { [[ "$3" == *"$2"* ]] || fail "$1: [$2] not in [$3]"; }
error_line() { grep '^error: ' "$T/err"; }
size_of() { stat -c %s "$1" 2>/dev/null || echo missing; }
# "version enabled loaded" of a plugin in the list printed by the last run.
listed() {
  grep '^\[' "$T/out" | "$PY" -c 'import json, sys
for p in json.loads(sys.stdin.read()):
    if p["id"] == sys.argv[1]:
        print(p["version"], str(p["enabled"]).lower(), str(p["loaded"]).lower())' "$1"
}

# The test CA's certificate, and one no store trusts.
for name in good bad; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -keyout "$T/$name-key.pem" -out "$T/$name.pem" \
    2>/dev/null || { echo "openssl failed" >&2; exit 1; }
done
export PLUGIN_HOST_TEST_CA=$T/good.pem

WWW=$T/www
mkdir -p "$WWW" "$HOME"
start_server() {  # name cert|-; sets PORT_<name>
  local cert=- key=-
  [[ $2 != - ]] && cert=$T/$2.pem key=$T/$2-key.pem
  "$PY" "$SERVER" "$WWW" "$cert" "$key" "$T/$1.log" >"$T/$1.port" 2>"$T/$1.stderr" &
  PIDS+=($!)
  local i
  for i in $(seq 300); do
    grep -q '^port ' "$T/$1.port" && break
    sleep 0.1
  done
  grep -q '^port ' "$T/$1.port" || { echo "server $1 did not start" >&2; cat "$T/$1.stderr" >&2; exit 1; }
  printf -v "PORT_$1" '%s' "$(awk '{print $2}' "$T/$1.port")"
}
start_server main good
start_server untrusted bad
start_server plain -
URL=https://127.0.0.1:$PORT_main
PLAIN=http://127.0.0.1:$PORT_plain
LOG=$T/main.log

WAT='(module (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32)))'
manifest() {  # id version [extra members]
  printf '{"id":"%s","name":"Z","version":"%s","runtime":"wasm","entry":"main.wat"%s}' "$1" "$2" "${3:-}"
}
# An archive of a plugin, padded with incompressible bytes so that it is larger
# than one read: make_zip NAME ID VERSION [extra manifest members] [zip options]
make_zip() {
  local d=$T/build/$1
  rm -rf "$d"; mkdir -p "$d"
  manifest "$2" "$3" "${4:-}" >"$d/plugin.json"
  printf '%s' "$WAT" >"$d/main.wat"
  head -c 20000 /dev/urandom >"$d/pad.bin"
  (cd "$d" && zip -q ${5:-} "$WWW/$1" plugin.json main.wat pad.bin)
}

# The id rule comes before any request.
run install-url Dev.X "$URL/mk.zip"
expect "bad id" 'error: invalid plugin id "Dev.X"' "$(error_line)"
[[ -s $LOG ]] && fail "a request was sent for a bad id"

# A transfer cut after 1000 bytes, then resumed.
make_zip mk.zip dev.test.mk 1.0.0
LEN=$(size_of "$WWW/mk.zip")
run install-url dev.test.mk "$URL/drop/1000/mk.zip"
expect "cut rc" 1 "$RC"
expect_has "cut" "error: 读取插件包失败(网络中断): " "$(error_line)"
expect "kept bytes" 1000 "$(size_of "$DL/sonvex-market-dev.test.mk.zip")"
expect "downloads mode" 700 "$(stat -c %a "$DL")"
: >"$LOG"
run install-url dev.test.mk "$URL/mk.zip"
expect "resume rc" 0 "$RC"
expect "resume range" "GET /mk.zip range=bytes=1000-" "$(<"$LOG")"
expect "resumed id" "dev.test.mk" "$(tail -n 1 "$T/out")"
FIRST=$(grep '^progress ' "$T/out" | head -n 1)
read -r _ pid down total done <<<"$FIRST"
expect "report id" dev.test.mk "$pid"
((down >= 1000)) || fail "first report counts $down bytes"
expect "total" "$LEN" "$total"
expect "one final report" "progress dev.test.mk $LEN $LEN true" "$(grep ' true$' "$T/out")"
expect "final is last" "progress dev.test.mk $LEN $LEN true" "$(grep '^progress ' "$T/out" | tail -n 1)"
[[ -e $DL/sonvex-market-dev.test.mk.zip ]] && fail "the downloaded archive stayed"
cmp -s "$T/build/mk.zip/pad.bin" "$CFG/plugins/dev.test.mk/pad.bin" || fail "resumed archive differs"

# A complete leftover: the range lies past the end (416), so the whole archive
# comes again without a range and installs.
cp "$WWW/mk.zip" "$DL/sonvex-market-dev.test.mk2.zip"
: >"$LOG"
run install-url dev.test.mk2 "$URL/mk.zip"
expect "complete leftover rc" 0 "$RC"
expect "complete leftover requests" "GET /mk.zip range=bytes=$LEN-
GET /mk.zip range=-" "$(<"$LOG")"
expect "complete leftover id" "dev.test.mk" "$(tail -n 1 "$T/out")"
[[ -e $DL/sonvex-market-dev.test.mk2.zip ]] && fail "the leftover stayed"

# Plugin code over plain http is refused before any request.
: >"$T/plain.log"
run install-url dev.test.pl "$PLAIN/mk.zip"
expect_has "plain http" "error: 拒绝下载插件：$PLAIN/mk.zip is not an https address" "$(error_line)"
[[ -s $T/plain.log ]] && fail "a plain http request was sent"

# A server that ignores Range: the file starts again.
make_zip nr.zip dev.test.nr 1.0.0
NLEN=$(size_of "$WWW/nr.zip")
run install-url dev.test.nr "$URL/drop/1000/nr.zip"
expect "nr cut" 1000 "$(size_of "$DL/sonvex-market-dev.test.nr.zip")"
run install-url dev.test.nr "$URL/norange/nr.zip"
expect "nr rc" 0 "$RC"
expect "nr final" "progress dev.test.nr $NLEN $NLEN true" "$(grep '^progress ' "$T/out" | tail -n 1)"
grep '^progress ' "$T/out" | awk -v n="$NLEN" '$4 != n {bad=1} END {exit bad}' || fail "nr total is not the length"

# No length: total is the resume offset (0 here) in every report.
make_zip nl.zip dev.test.nl 1.0.0
run install-url dev.test.nl "$URL/nolength/nl.zip"
expect "no length rc" 0 "$RC"
grep '^progress ' "$T/out" | awk '$4 != 0 {bad=1} END {exit bad}' || fail "a report without length has a total"

# A small archive arrives at once: exactly one report. An installed plugin's
# archive answers its own id and leaves its folder alone.
(cd "$T/build/mk.zip" && rm -f "$WWW/small.zip" && zip -q "$WWW/small.zip" plugin.json main.wat)
touch "$CFG/plugins/dev.test.mk/marker"
run install-url dev.test.other "$URL/small.zip"
expect "small" "progress dev.test.other $(size_of "$WWW/small.zip") $(size_of "$WWW/small.zip") true
dev.test.mk" "$OUT"
[[ -e $CFG/plugins/dev.test.mk/marker && -e $CFG/plugins/dev.test.mk/pad.bin ]] || fail "the installed folder changed"

# Cancel; 404; a redirect.
make_zip slow.zip dev.test.slow 1.0.0 "" -0
run install-url dev.test.slow "$URL/slow/50/slow.zip" --cancel-after 200
expect "cancel" "error: 下载已取消" "$(error_line)"
[[ -e $DL/sonvex-market-dev.test.slow.zip ]] && fail "the cancelled download stayed"
[[ -e $CFG/plugins/dev.test.slow ]] && fail "the cancelled plugin was installed"
run install-url dev.test.gone "$URL/status/404"
expect "404" "error: 下载插件失败（清单可能已过期，请刷新市场后重试）：The requested URL returned error: 404" "$(error_line)"
run install-url dev.test.slow "$URL/redirect/slow.zip"
expect "redirect" "dev.test.slow" "$(tail -n 1 "$T/out")"

# A link planted at the download's name is not followed.
echo keep >"$T/victim"
ln -s "$T/victim" "$DL/sonvex-market-dev.test.ln.zip"
run install-url dev.test.ln "$URL/small.zip"
expect_has "planted link" "error: 打开临时文件失败: " "$(error_line)"
expect "victim untouched" keep "$(<"$T/victim")"

# Previews and trust.
manifest dev.test.pv 3.1.0 ',"license":"MIT"' >"$WWW/pv.json"
run preview-url "$URL/pv.json"
expect "preview" '{"id":"dev.test.pv","name":"Z","version":"3.1.0","runtime":"wasm","kind":"utility","capabilities":[],"license":"MIT"}' "$OUT"
run preview-url "https://127.0.0.1:$PORT_untrusted/pv.json"
expect_has "untrusted" "error: fetch manifest: SSL certificate problem" "$(error_line)"
run preview-url "file://$WWW/pv.json"
expect_has "file address" "error: fetch manifest: " "$(error_line)"
run preview-url "$URL/status/500"
expect "preview 500" "error: fetch manifest: The requested URL returned error: 500" "$(error_line)"

# Update checks.
install_plain() {  # id version updateUrl
  mkdir -p "$CFG/plugins/$1"
  manifest "$1" "$2" ",\"updateUrl\":\"$3\"" >"$CFG/plugins/$1/plugin.json"
  printf '%s' "$WAT" >"$CFG/plugins/$1/main.wat"
}
mkdir -p "$WWW/up"
install_plain dev.test.up 1.0.0 "$URL/up/latest"
manifest dev.test.up 1.0.1 >"$WWW/up/latest"
install_plain dev.test.bm 1.0.0 "$URL/bm.json"
manifest dev.test.bm 1.0.0+1 >"$WWW/bm.json"
install_plain dev.test.eq 2.0.0 "$URL/eq.json"
manifest dev.test.eq 2.0.0 >"$WWW/eq.json"
install_plain dev.test.rc 1.0.0 "$URL/rc.json"
manifest dev.test.rc 1.0.0-rc.1 >"$WWW/rc.json"
install_plain dev.test.nf 1.0.0 "$URL/status/404"
run mark dev.test.up enabled + cached-updates + check-updates + cached-updates
expect "check rc" 0 "$RC"
UP="{\"id\":\"dev.test.up\",\"currentVersion\":\"1.0.0\",\"latestVersion\":\"1.0.1\",\"updateUrl\":\"$URL/up/latest\"}"
BM="{\"id\":\"dev.test.bm\",\"currentVersion\":\"1.0.0\",\"latestVersion\":\"1.0.0+1\",\"updateUrl\":\"$URL/bm.json\"}"
expect "cached before" null "$(sed -n 2p "$T/out")"
for line in 3 4; do
  L=$(sed -n ${line}p "$T/out")
  [[ $L == "[$UP,$BM]" || $L == "[$BM,$UP]" ]] || fail "update list $line: $L"
done
expect "404 warning" 1 "$(grep -cF "[plugins] update check for dev.test.nf failed: fetch manifest: The requested URL returned error: 404" "$T/err")"

# Updates.
run update dev.test.mk
expect "no updateUrl" "error: plugin dev.test.mk declares no updateUrl" "$(error_line)"
make_zip up/latest.zip dev.test.up 1.0.1 ",\"updateUrl\":\"$URL/up/latest\""
make_zip bm.zip dev.test.bm 1.0.0+1
mkdir -p "$CFG/plugins/.dev.test.up.previous/stale"
run update dev.test.up + list
expect "update rc" 0 "$RC"
expect "updated" "1.0.1" "$(head -n 1 "$T/out")"
expect "running again" "1.0.1 true true" "$(listed dev.test.up)"
[[ -e $CFG/plugins/.dev.test.up.previous ]] && fail "the backup stayed"
run update dev.test.bm + list
expect "disabled update" "1.0.0+1" "$(head -n 1 "$T/out")"
expect "stays disabled" "1.0.0+1 false false" "$(listed dev.test.bm)"

# A published id of another plugin; an archive of another; an encrypted entry.
manifest dev.test.other 9.0.0 >"$WWW/up/latest"
run update dev.test.up
expect "remote id" "error: remote manifest id mismatch: dev.test.other != dev.test.up" "$(error_line)"
manifest dev.test.up 1.0.2 ",\"downloadUrl\":\"$URL/other.zip\"" >"$WWW/up/latest"
make_zip other.zip dev.test.other 1.0.2
run update dev.test.up
expect "archive id" "error: update archive contains dev.test.other instead of dev.test.up" "$(error_line)"
# A completed transfer is never resumed onto: the next update fetches afresh.
[[ -e $DL/sonvex-update-dev.test.up.zip ]] && fail "the mismatched archive stayed"
expect "still running" "1.0.1 true true" "$(run list; listed dev.test.up)"
manifest dev.test.up 1.0.2 ",\"downloadUrl\":\"$PLAIN/other.zip\"" >"$WWW/up/latest"
run update dev.test.up
expect_has "plain archive" "error: download update: $PLAIN/other.zip is not an https address" "$(error_line)"
manifest dev.test.up 1.0.3 ",\"downloadUrl\":\"$URL/enc.zip\"" >"$WWW/up/latest"
d=$T/build/enc; rm -rf "$d"; mkdir -p "$d"
manifest dev.test.up 1.0.3 >"$d/plugin.json"; printf '%s' "$WAT" >"$d/main.wat"
(cd "$d" && zip -q "$WWW/enc.zip" plugin.json && zip -q -P pw "$WWW/enc.zip" main.wat)
run update dev.test.up
expect_has "rollback" "error: install update: zip entry: " "$(error_line)"
expect_has "restarted after the rollback" "[plugins] enabled dev.test.up" "$(grep -A9 'disabled dev.test.up' "$T/err")"
run list
expect "old one back and running" "1.0.1 true true" "$(listed dev.test.up)"
[[ -e $CFG/plugins/.dev.test.up.previous ]] && fail "the backup stayed after the rollback"

if ((FAILURES > 0)); then
  echo "$FAILURES check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
