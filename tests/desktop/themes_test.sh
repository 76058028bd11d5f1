#!/usr/bin/env bash
# The installed-theme commands through sonvex-invoke: the id and size limits, the
# manifest's id rule, what the listing keeps, and what is read back.
# Usage: themes_test.sh SONVEX_INVOKE
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../cli/lib.sh" "$1"
INVOKE=$1
THEMES=$XDG_DATA_HOME/com.quillmar.sonvex/themes

ID96=$(printf 'a%.0s' {1..96})
ID97=${ID96}b
# A style sheet of exactly the limit, and one byte more.
CSS_MAX=$(head -c 2097152 /dev/zero | tr '\0' 'x')

# calls FILE: one harness over the "NAME JSON" lines of the file; GOT holds the answers.
calls() {
  "$INVOKE" - <"$1" >"$T/out" 2>"$T/err"
  mapfile -t GOT < <(grep -E '^(ok|err) ' "$T/out")
}

# --- case | command | arguments | answer (a trailing * matches any rest) ---------
CASES=()
WANTS=()
: >"$T/in"
while IFS='|' read -r name command payload want; do
  [[ -z $name ]] && continue
  CASES+=("$name")
  WANTS+=("$want")
  printf '%s %s\n' "$command" "$payload" >>"$T/in"
done <<TABLE
fresh account|list_installed_themes|{}|ok []
id of 96 characters|install_theme|{"themeId":"$ID96","manifestJson":"{\"id\":\"$ID96\"}","css":"a{}"}|ok null
id of 97 characters|install_theme|{"themeId":"$ID97","manifestJson":"{\"id\":\"$ID97\"}","css":"a{}"}|err "invalid theme id"
id with a dot|install_theme|{"themeId":"a.b","manifestJson":"{\"id\":\"a.b\"}","css":"a{}"}|err "invalid theme id"
id with a slash|install_theme|{"themeId":"../x","manifestJson":"{\"id\":\"../x\"}","css":"a{}"}|err "invalid theme id"
id with a blank|get_installed_theme|{"themeId":"a b"}|err "invalid theme id"
empty id|remove_installed_theme|{"themeId":""}|err "invalid theme id"
numeric manifest id|install_theme|{"themeId":"5","manifestJson":"{\"id\":5}","css":"a{}"}|err "theme manifest id does not match theme id"
id in another case|install_theme|{"themeId":"Night","manifestJson":"{\"id\":\"night\"}","css":"a{}"}|err "theme manifest id does not match theme id"
manifest not JSON|install_theme|{"themeId":"dawn","manifestJson":"{\"id\":","css":"a{}"}|err "invalid theme manifest: *
empty style sheet|install_theme|{"themeId":"dawn","manifestJson":"{\"id\":\"dawn\"}","css":""}|err "theme css is empty"
missing argument|install_theme|{"themeId":"dawn","css":"a{}"}|err "invalid args \`manifestJson\` for command \`install_theme\`: *
kept as sent|install_theme|{"themeId":"dawn","manifestJson":"{ \"id\" : \"dawn\" }","css":"b{c:d}"}|ok null
flag absent|get_installed_theme|{"themeId":"dawn"}|ok {"css":"b{c:d}","controlsThemeColor":true}
flag a string|install_theme|{"themeId":"Dusk","manifestJson":"{\"id\":\"Dusk\",\"controlsThemeColor\":\"no\"}","css":"e{}"}|ok null
flag read|get_installed_theme|{"themeId":"Dusk"}|ok {"css":"e{}","controlsThemeColor":true}
flag false|install_theme|{"themeId":"dusk","manifestJson":"{\"id\":\"dusk\",\"controlsThemeColor\":false}","css":"f{}"}|ok null
flag false read|get_installed_theme|{"themeId":"dusk"}|ok {"css":"f{}","controlsThemeColor":false}
not installed|get_installed_theme|{"themeId":"gone"}|err "read installed theme manifest failed: No such file or directory"
remove not installed|remove_installed_theme|{"themeId":"gone"}|ok null
remove installed|remove_installed_theme|{"themeId":"dusk"}|ok null
listing in byte order|list_installed_themes|{}|ok ["Dusk","$ID96","dawn"]
TABLE
CASES+=("css at the limit" "css one byte over" "css at the limit read")
WANTS+=("ok null" 'err "theme css is too large"' "")
{
  printf 'install_theme {"themeId":"big","manifestJson":"{\\"id\\":\\"big\\"}","css":"%s"}\n' "$CSS_MAX"
  printf 'install_theme {"themeId":"big2","manifestJson":"{\\"id\\":\\"big2\\"}","css":"%sx"}\n' "$CSS_MAX"
  printf 'get_installed_theme {"themeId":"big"}\n'
} >>"$T/in"
calls "$T/in"
expect "answers" "${#CASES[@]}" "${#GOT[@]}"
for i in "${!CASES[@]}"; do
  want=${WANTS[$i]}
  [[ -z $want ]] && continue
  if [[ $want == *'*' ]]; then
    [[ ${GOT[$i]} == "${want%\*}"* ]] || fail "${CASES[$i]}: got [${GOT[$i]:0:200}], want [$want]"
  else
    expect "${CASES[$i]}" "$want" "${GOT[$i]:-}"
  fi
done
last=$((${#CASES[@]} - 1))
[[ ${GOT[$last]:-} == "ok {\"css\":\"$CSS_MAX\",\"controlsThemeColor\":true}" ]] ||
  fail "css at the limit read: got ${#GOT[$last]} characters [${GOT[$last]:0:80}…]"
expect "manifest as sent" '{ "id" : "dawn" }' "$(cat "$THEMES/dawn/manifest.json")"
expect "style sheet at the limit" 2097152 "$(stat -c %s "$THEMES/big/theme.css")"
[[ -e $THEMES/big2 ]] && fail "an oversized theme left a folder"
[[ -e $THEMES/../x || -e $THEMES/x ]] && fail "a refused id touched the disk"
[[ -e $THEMES/dusk ]] && fail "the removed theme is still there"

# A folder without its style sheet, a link and a stray file are not listed.
mkdir -p "$THEMES/half" "$T/elsewhere"
printf '{"id":"half"}' >"$THEMES/half/manifest.json"
cp "$THEMES/dawn/"* "$T/elsewhere/"
ln -s "$T/elsewhere" "$THEMES/linked"
: >"$THEMES/stray"
printf 'list_installed_themes {}\nget_installed_theme {"themeId":"half"}\n' >"$T/in"
calls "$T/in"
expect "listing without the incomplete" "ok [\"Dusk\",\"$ID96\",\"big\",\"dawn\"]" "${GOT[0]:-}"
expect "reading the incomplete" 'err "read installed theme css failed: No such file or directory"' \
  "${GOT[1]:-}"

# Without its parent folders the install makes them.
rm -rf "$XDG_DATA_HOME"
printf 'install_theme {"themeId":"n","manifestJson":"{\\"id\\":\\"n\\"}","css":"a{}"}\nlist_installed_themes {}\n' >"$T/in"
calls "$T/in"
expect "install on a fresh account" "ok null|ok [\"n\"]" "${GOT[0]:-}|${GOT[1]:-}"

finish
