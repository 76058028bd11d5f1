#!/usr/bin/env bash
# The Debian package, unpacked into a fresh root: the programs and their files where
# the install rules put them, a Depends field that names the package of every shared
# library the programs load (or one that package provides), a launcher entry and an
# AppStream record that their validators accept, and a native plugin built against the
# installed header through pkg-config that the plugin loader runs.
# Usage: contents_test.sh PACKAGE_DIR PLUGIN_HOST PLUGIN_SOURCE
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh" "$1"
PLUGIN_HOST=$2
PLUGIN_SOURCE=$3

# --- the files --------------------------------------------------------------------
expect "programs" "sonvex sonvex-cli sonvex-tui" "$(ls "$R/bin" | xargs)"
for f in share/sonvex/alsa/sonvex-pipewire.conf include/sonvex/sonvex_plugin_abi.h \
  share/pkgconfig/sonvex-plugin.pc share/applications/com.quillmar.sonvex.desktop \
  share/metainfo/com.quillmar.sonvex.metainfo.xml share/icons/hicolor/scalable/apps/com.quillmar.sonvex.svg; do
  [[ -s $R/$f ]] || fail "$f is not in the package"
done
run --version
expect "version rc" 0 "$RC"
version=${OUT#sonvex-cli }
expect "package version" "$version" "$(dpkg-deb -f "$DEB" Version)"
expect "terminal program" "sonvex-tui $version" "$("$R/bin/sonvex-tui" --version 2>&1)"
expect_has "metainfo release" "<release version=\"$version\"" "$(cat "$R/share/metainfo/com.quillmar.sonvex.metainfo.xml")"

# --- Depends: every library the programs need, by the package that has it ----------
depends=$(dpkg-deb -f "$DEB" Depends)
echo "Depends: $depends"
names=$(sed 's/([^)]*)//g; s/[,|]/\n/g' <<<"$depends" | xargs -n 1)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for lib in $(objdump -p "$R"/bin/* | awk '$1 == "NEEDED" { print $2 }' | sort -u); do
  owner=$(dpkg -S "*/$multiarch/$lib" 2>/dev/null | head -n 1 | cut -d: -f1)
  [[ -n $owner ]] || { fail "no package has $lib"; continue; }
  # The shlibs file may name a package that the owner provides.
  provided=$(dpkg-query -W -f='${Provides}' "$owner" | sed 's/([^)]*)//g; s/,/\n/g' | xargs -n 1)
  grep -qxF -f <(printf '%s\n' "$owner" $provided) <<<"$names" || fail "Depends lacks $owner (for $lib)"
done
expect_has "a sound server recommended" "pipewire-pulse | pulseaudio" "$(dpkg-deb -f "$DEB" Recommends)"

# --- the launcher entry and the AppStream record -----------------------------------
entry=$R/share/applications/com.quillmar.sonvex.desktop
desktop-file-validate "$entry" >"$T/dfv.out" 2>&1 || fail "desktop-file-validate: $(cat "$T/dfv.out")"
expect "launcher starts the installed program" 'Exec="/usr/bin/sonvex"' "$(grep '^Exec=' "$entry")"
appstreamcli validate --no-net "$R/share/metainfo/com.quillmar.sonvex.metainfo.xml" >"$T/as.out" 2>&1 ||
  fail "appstreamcli validate: $(cat "$T/as.out")"

# --- a native plugin from the installed header --------------------------------------
cflags=$(PKG_CONFIG_PATH=$R/share/pkgconfig pkg-config --cflags sonvex-plugin) || fail "pkg-config knows no sonvex-plugin"
mkdir -p "$T/plugin"
# The source's own folder is not on the include path: only the installed header is.
cp "$PLUGIN_SOURCE" "$T/plugin.c"
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror -fPIC -shared -fvisibility=hidden $cflags -o "$T/plugin/plugin.so" "$T/plugin.c" \
  >"$T/cc.out" 2>&1 || fail "the plugin did not build against the installed header: $(cat "$T/cc.out")"
printf '{"id":"dev.test.native","name":"Test","version":"1.0.0","runtime":"native","entry":"plugin.so","apiVersion":2}\n' \
  >"$T/plugin/plugin.json"
"$PLUGIN_HOST" run "$T/plugin" >"$T/host.out" 2>&1 || fail "the plugin did not run: $(cat "$T/host.out")"
expect "the plugin ran to its release" "released" "$(tail -n 1 "$T/host.out")"

finish
