#!/usr/bin/env bash
# The About page's outside services through sonvex-invoke, against a fixture on
# loopback (fixtures/update_server.py): the update check's three sources in their
# order, with the mirror key's encoding and the version rule, and the signed sponsor
# query with its configuration and reply decoding.
# Runs in a network namespace of its own, so nothing leaves loopback.
# Usage: about_test.sh SONVEX_INVOKE
if [[ -z "${SONVEX_IN_NETNS:-}" ]]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n env SONVEX_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  fi
  echo "SKIP: cannot create a network namespace"
  exit 77
fi
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../cli/lib.sh" "$1"
INVOKE=$1
PYTHON=/usr/bin/python3
PORT=18671
BASE=http://127.0.0.1:$PORT
export SONVEX_TEST_ENDPOINTS="{\"mirrorApi\":\"$BASE\",\"releaseApi\":\"$BASE\",\"releaseWeb\":\"$BASE\",\"sponsorApi\":\"$BASE\"}"
unset AIFADIAN_API_TOKEN AIFADIAN_USER_ID
# The properties file is looked up two folders above the working folder.
mkdir -p "$T/a/b"
cd "$T/a/b" || exit 1

FIXTURE=
listening() { grep -qx ready "$T/fixture.out"; }
# fixture OPTIONS...: a fresh fixture with a fresh request log.
fixture() {
  [[ -n $FIXTURE ]] && { kill "$FIXTURE" 2>/dev/null; wait "$FIXTURE" 2>/dev/null; }
  : >"$T/requests"
  : >"$T/fixture.out"
  "$PYTHON" "$HERE/fixtures/update_server.py" "$PORT" --post-log "$T/requests" "$@" \
    >"$T/fixture.out" 2>&1 &
  FIXTURE=$!
  PIDS+=("$FIXTURE")
  wait_for 20 listening || fail "the fixture did not start: $(cat "$T/fixture.out")"
}
# invoke NAME JSON: one call; ANSWER holds its line.
invoke() {
  ANSWER=$("$INVOKE" "$1" "$2" 2>"$T/invoke.err" | grep -E '^(ok|err) ')
  [[ -n $ANSWER ]] || echo "no answer to $1: $(cat "$T/invoke.err")" >&2
}
requested() { grep -qF -- "$1" "$T/requests"; }

UPDATE='"currentVersion":"2.2.3"'
# --- the update check: case, fixture options, key, expected answer ---------------
while IFS='|' read -r name options cdk want; do
  [[ -z $name ]] && continue
  read -ra opts <<<"$options"
  fixture "${opts[@]}"
  invoke check_app_update "{\"cdk\":$cdk}"
  expect "$name" "$want" "$ANSWER"
done <<TABLE
release tag with a v|--release-tag v2.3.0|null|ok {"hasUpdate":true,$UPDATE,"latestVersion":"2.3.0","releaseUrl":"https://example.test/rel","releaseNotes":"notes","isMirror":false,"cdkExpiredTime":null}
two leading v|--release-tag vv2.3.0|"  "|ok {"hasUpdate":true,$UPDATE,"latestVersion":"2.3.0","releaseUrl":"https://example.test/rel","releaseNotes":"notes","isMirror":false,"cdkExpiredTime":null}
the same version|--release-tag 2.2.3|""|ok {"hasUpdate":false,$UPDATE,"latestVersion":"2.2.3","releaseUrl":"https://example.test/rel","releaseNotes":"notes","isMirror":false,"cdkExpiredTime":null}
a pre-release of it|--release-tag 2.2.3-beta.1|null|ok {"hasUpdate":false,$UPDATE,"latestVersion":"2.2.3-beta.1","releaseUrl":"https://example.test/rel","releaseNotes":"notes","isMirror":false,"cdkExpiredTime":null}
no version at all|--release-tag spring-2026|null|ok {"hasUpdate":false,$UPDATE,"latestVersion":"spring-2026","releaseUrl":"https://example.test/rel","releaseNotes":"notes","isMirror":false,"cdkExpiredTime":null}
mirror with a version|--mirror-code 0 --mirror-url https://dl.example.test/x --mirror-version v2.5.0|"k"|ok {"hasUpdate":true,$UPDATE,"latestVersion":"2.5.0","releaseUrl":"https://dl.example.test/x","releaseNotes":null,"isMirror":true,"cdkExpiredTime":1767225600}
mirror without a version|--mirror-code 0 --mirror-url https://dl.example.test/x|"k"|ok {"hasUpdate":false,$UPDATE,"latestVersion":"","releaseUrl":"https://dl.example.test/x","releaseNotes":null,"isMirror":true,"cdkExpiredTime":1767225600}
mirror with an empty url|--mirror-code 0 --mirror-url= --release-tag v2.3.0|"k"|ok {"hasUpdate":true,$UPDATE,"latestVersion":"2.3.0","releaseUrl":"https://example.test/rel","releaseNotes":"notes","isMirror":false,"cdkExpiredTime":null}
rate limit, then the page|--mirror-code 7|"k"|ok {"hasUpdate":true,$UPDATE,"latestVersion":"2.4.0","releaseUrl":"$BASE/Sonvex-Dev/Sonvex/releases/tag/v2.4.0","releaseNotes":null,"isMirror":false,"cdkExpiredTime":null}
a page without a tag|--no-tag|null|err "无法获取最新版本信息"
an empty tag from the API, then the page|--release-tag=|null|ok {"hasUpdate":true,$UPDATE,"latestVersion":"2.4.0","releaseUrl":"$BASE/Sonvex-Dev/Sonvex/releases/tag/v2.4.0","releaseNotes":null,"isMirror":false,"cdkExpiredTime":null}
a page with an empty tag|--page-tag=|null|err "无法获取最新版本信息"
a release page that fails|--page-status 502|null|err "无法获取最新版本信息"
TABLE

# The key is trimmed and encoded, the platform is this one, the headers are set.
fixture --mirror-code 0 --mirror-url https://dl.example.test/x --mirror-version 2.5.0
invoke check_app_update '{"cdk":" a&b#c "}'
expect_has "mirror answer" '"isMirror":true' "$ANSWER"
requested "GET /api/resources/Sonvex/latest?os=linux&arch=x64&cdk=a%26b%23c ua=Sonvex-Desktop/2.2.3" ||
  fail "mirror query: $(cat "$T/requests")"
fixture
invoke check_app_update '{"cdk":"   "}'
requested "/api/resources/" && fail "a blank key asked the mirror"
requested "GET /repos/Sonvex-Dev/Sonvex/releases/latest ua=Sonvex-Desktop/2.2.3 accept=application/vnd.github+json" ||
  fail "release API request: $(cat "$T/requests")"
fixture --hang
invoke check_app_update '{}'
expect_has "every source hanging" 'err "网络请求失败: ' "$ANSWER"

# --- the sponsor list ------------------------------------------------------------
fixture
invoke get_sponsors '{}'
expect "nothing configured" 'err "API not configured"' "$ANSWER"
AIFADIAN_USER_ID=u1 invoke get_sponsors '{}'
expect "only the user id" 'err "API not configured"' "$ANSWER"
printf 'AIFADIAN_API_TOKEN=\n' >"$T/local.properties"
AIFADIAN_API_TOKEN=tok AIFADIAN_USER_ID=u1 invoke get_sponsors '{}'
expect "an empty line wins over the environment" 'err "API not configured"' "$ANSWER"
[[ -s $T/requests ]] && fail "a request went out without configuration: $(cat "$T/requests")"

printf 'AIFADIAN_API_TOKEN = tok \nAIFADIAN_USER_ID=u1\n' >"$T/local.properties"
invoke get_sponsors '{}'
expect "sponsors" 'ok "{\"ec\":200,\"em\":\"\",\"data\":{\"list\":[{\"user\":{\"name\":\"Zoë\"}}]}}"' "$ANSWER"
"$PYTHON" - "$T/requests" <<'PY' || fail "the signed body: $(cat "$T/requests")"
import hashlib, json, re, sys
line = open(sys.argv[1], encoding="utf-8").read().strip()
m = re.fullmatch(r'POST /api/open/query-sponsor type=application/json (.*)', line)
body = m.group(1)
assert list(json.loads(body)) == ["params", "sign", "ts", "user_id"], body
b = json.loads(body)
assert isinstance(b["ts"], int) and b["params"] == '{"page":"1","per_page":"100"}', body
want = hashlib.md5(f'tokparams{b["params"]}ts{b["ts"]}user_idu1'.encode()).hexdigest()
assert b["sign"] == want and b["user_id"] == "u1", body
PY
for options in "--sponsor-charset iso-8859-1" "--sponsor-bom utf16"; do
  read -ra opts <<<"$options"
  fixture "${opts[@]}"
  invoke get_sponsors '{}'
  expect_has "decoded ($options)" 'Zoë' "$ANSWER"
done
fixture --sponsor-status 500
invoke get_sponsors '{}'
expect "an error page is the answer" 'ok "<html><body>Server Error</body></html>"' "$ANSWER"

finish
