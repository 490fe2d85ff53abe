#!/usr/bin/env bash
# Checks what the binary package installs, as a desktop needs it: exactly
# the expected files, a desktop entry and AppStream metadata that validate
# and point at each other, at the binary and at the icons, a manual page
# and a release that name the package's version, the user's README, and
# icons of the right sizes that show the program's drawing; and that the
# desktop entry, copied into an XDG autostart folder as the README says,
# starts Tolvane at login while it is installed.
#
#   test_install.sh PACKAGE_DIR SOURCE_DIR    the package build_package.sh
#                                             built, unpacked as dpkg would
#   test_install.sh --installed SOURCE_DIR    the package installed here
#                                             (the autopkgtest), as root
#
# Installed, it also checks what only an install gives: the capability the
# maintainer script grants, and that an ordinary user who starts Tolvane
# gets their own name back from port 113 (in a network namespace of its
# own, so that nothing else on the machine is disturbed).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
app_id=org.tolvane.Tolvane

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if [ "${1:-}" = --installed ]; then
  installed=true
  source_dir=$(cd "$2" && pwd)
  staging=/
  version=$(dpkg-query -W -f='${Version}' tolvane)
  dpkg-query -L tolvane | while IFS= read -r path; do
    [ -d "$path" ] || printf '%s\n' "${path#/}"
  done | sort >"$work/files"
else
  installed=false
  package_dir=$1
  source_dir=$(cd "$2" && pwd)
  deb=$(find "$package_dir/first" -maxdepth 1 -name "tolvane_*_$(dpkg --print-architecture).deb")
  [ -f "$deb" ] || { echo "FAIL: no binary package in $package_dir/first" >&2; exit 1; }
  staging=$work/staging
  dpkg-deb -x "$deb" "$staging"
  version=$(dpkg-deb -f "$deb" Version)
  (cd "$staging" && find . ! -type d | sed 's|^\./||' | sort) >"$work/files"
fi
upstream_version=${version%-*}
root=${staging%/}/usr

# Exactly the expected files: a build helper or test binary slipping into
# the package would land on users' machines too.
if ! file_diff=$(diff <(sort "$here/installed_files.txt") "$work/files"); then
  fail "packaged files differ from installed_files.txt (< missing, > unexpected):"$'\n'"$file_diff"
fi

binary=$root/bin/tolvane
[ -x "$binary" ] && grep -q '^ELF' <<<"$(file -b "$binary")" || fail "$binary is not an executable ELF file"

# The README for users, as the tree has it.
readme=$root/share/doc/tolvane/README.md
if [ -f "$readme.gz" ]; then
  zcat "$readme.gz" >"$work/README.md"
elif [ -f "$readme" ]; then
  cp "$readme" "$work/README.md"
fi
cmp -s "$work/README.md" "$source_dir/README.md" 2>/dev/null || fail "$readme(.gz) is not the tree's README.md"

desktop=$root/share/applications/$app_id.desktop
metainfo=$root/share/metainfo/$app_id.metainfo.xml

# Both validators print warnings and hints while still exiting 0; any
# remark is treated as a failure, but for those appstream_remarks.sh allows
# this AppStream version.
if ! remarks=$(desktop-file-validate "$desktop" 2>&1) || [ -n "$remarks" ]; then
  fail "desktop-file-validate: $remarks"
fi
remarks=$(bash "$(dirname "${BASH_SOURCE[0]}")/appstream_remarks.sh" "$metainfo") || fail "$remarks"

desktop_key() {
  sed -n "s/^$1=//p" "$desktop" | head -n 1
}

# The desktop entry starts the installed binary and shows the installed icon;
# it is skipped once that binary is gone (TryExec), so that a copy left in
# an autostart folder after a purge starts nothing.
exec_command=$(desktop_key Exec)
[ -x "$root/bin/${exec_command%% *}" ] || fail "Exec=$exec_command does not start a program installed in bin"
try_exec=$(desktop_key TryExec)
[ -n "$try_exec" ] && [ "$try_exec" = "${exec_command%% *}" ] \
  || fail "TryExec='$try_exec' does not name the program that Exec=$exec_command starts"
icon=$(desktop_key Icon)
for theme_file in 16x16/apps/$icon.png 32x32/apps/$icon.png 48x48/apps/$icon.png scalable/apps/$icon.svg; do
  [ -f "$root/share/icons/hicolor/$theme_file" ] || fail "Icon=$icon: no hicolor/$theme_file"
done

# The metainfo names the desktop entry it describes and the release the
# build makes; software centres pair them by these names.
# metainfo_value PATH [ATTRIBUTE]: the text, or an attribute, of the first
# element at PATH under the component.
metainfo_value() {
  python3 - "$metainfo" "$@" <<'PY'
import sys, xml.etree.ElementTree as ElementTree
node = ElementTree.parse(sys.argv[1]).getroot().find(sys.argv[2])
print("" if node is None else node.get(sys.argv[3]) if len(sys.argv) > 3 else node.text)
PY
}
while IFS='|' read -r path attribute expected; do
  actual=$(metainfo_value "$path" $attribute)
  [ "$actual" = "$expected" ] || fail "metainfo $path ${attribute:+($attribute) }is '$actual', expected '$expected'"
done <<EOF
id||$app_id
launchable||$app_id.desktop
releases/release|version|$upstream_version
EOF

# The manual page is the one the build configured, for this version (lintian
# reads it for mistakes).
manual=$root/share/man/man1/tolvane.1.gz
title_line=$(zcat "$manual" | grep -m 1 '^\.TH ')
grep -Fq "\"Tolvane $upstream_version\"" <<<"$title_line" || fail "the manual page's title line names no version $upstream_version: $title_line"

# Start at login: the entry copied as the README and the manual page say,
# into the autostart folder of a home of its own, validates there too, and
# nothing in it keeps an autostart from running it.
home=$work/home
mkdir -p "$home/.config/autostart"
cp "$desktop" "$home/.config/autostart/"
autostart=$home/.config/autostart/$app_id.desktop
if ! remarks=$(desktop-file-validate "$autostart" 2>&1) || [ -n "$remarks" ]; then
  fail "desktop-file-validate in the autostart folder: $remarks"
fi
grep -Eq '^(Hidden=true|X-GNOME-Autostart-enabled=false|OnlyShowIn=|NotShowIn=)' "$autostart" \
  && fail "the desktop entry would not start at login: $(grep -E '^(Hidden|X-GNOME-Autostart-enabled|OnlyShowIn|NotShowIn)=' "$autostart")"
for doc in "$source_dir/README.md" "$source_dir/packaging/tolvane.1"; do
  grep -Fq "cp /usr/share/applications/$app_id.desktop ~/.config/autostart/" "$doc" \
    || fail "$(basename "$doc") does not give the autostart command"
done

# The menu's action starts Tolvane reachable through the router, and the
# README's edit of the autostart copy makes that copy start it so too,
# still a valid entry.
action_key() {
  sed -n "/^\[Desktop Action MapPort\]/,/^\[/s/^$1=//p" "$2" | head -n 1
}
grep -Eq '^Actions=(.*;)?MapPort;' "$desktop" || fail "the desktop entry lists no MapPort action"
[ "$(action_key Name "$desktop")" = "Start reachable through the router" ] \
  || fail "the MapPort action is named '$(action_key Name "$desktop")'"
[ "$(action_key Exec "$desktop")" = "tolvane --map-port" ] \
  || fail "the MapPort action runs '$(action_key Exec "$desktop")'"
edit=$(sed -n "s/^ *sed -i '\([^']*\)'.*/\1/p" "$source_dir/README.md" | head -n 1)
[ -n "$edit" ] || fail "the README gives no edit that makes the autostart copy use --map-port"
sed -i "$edit" "$autostart"
[ "$(sed -n 's/^Exec=//p' "$autostart" | head -n 1)" = "tolvane --map-port" ] \
  || fail "the README's edit leaves the autostart copy running '$(sed -n 's/^Exec=//p' "$autostart" | head -n 1)'"
if ! remarks=$(desktop-file-validate "$autostart" 2>&1) || [ -n "$remarks" ]; then
  fail "desktop-file-validate after the README's edit: $remarks"
fi

python3 "$here/check_icons.py" "$source_dir/src/app/icons" "$root/share/icons/hicolor" "$icon" || fail "theme icons"

if $installed; then
  getcap "$binary" | grep -q 'cap_net_bind_service=ep' || fail "$binary holds no cap_net_bind_service: '$(getcap "$binary")'"
  # nobody, with no privilege of its own, binds port 113 through the file's
  # capability alone, in a network namespace of its own, and is answered
  # with its own name.
  user=nobody
  expected="6191, 23 : USERID : WIN95 : $user"
  config=$work/config
  chmod 0711 "$work"
  mkdir "$config"
  chown "$user" "$config"
  reply=$(XDG_CONFIG_HOME=$config binary=$binary user=$user unshare -n bash -c '
    ip link set lo up
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --inh-caps=-all \
      env -i PATH=/usr/bin:/bin HOME=/nonexistent XDG_CONFIG_HOME="$XDG_CONFIG_HOME" QT_QPA_PLATFORM=offscreen \
      "$binary" 2>"$XDG_CONFIG_HOME/stderr" &
    pid=$!
    for _ in $(seq 100); do
      (exec 3<>/dev/tcp/127.0.0.1/113 && printf "6191, 23\r\n" >&3 && timeout 5 cat <&3) 2>/dev/null && break
      sleep 0.1
    done
    kill "$pid"
    wait "$pid"' | tr -d '\r') || true
  [ "$reply" = "$expected" ] || fail "the user $user's query got '$reply', expected '$expected'; Tolvane said: $(cat "$config/stderr" 2>/dev/null)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installation checks passed"
