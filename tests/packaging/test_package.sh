#!/usr/bin/env bash
# Checks the Debian packages that build_package.sh built, without
# installing them: the control fields a packager and apt rely on, that the
# faces the window draws in come from packages it depends on, what lintian
# says of the source and binary packages, the hardening of the binary and
# where its debugging symbols went, that two builds gave the same bytes,
# that the program prints the package's version, and what the maintainer
# scripts do, run against a stand-in setcap that succeeds or fails.
#
#   test_package.sh PACKAGE_DIR PROJECT_VERSION PRINT_FONT_FACES QT_LIBRARY...
#
# QT_LIBRARY: the Qt libraries the build linked, as files.
set -euo pipefail

package_dir=$1
project_version=$2
print_font_faces=$3
shift 3
qt_libraries=("$@")
installed_binary=/usr/bin/tolvane
architecture=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

first=$package_dir/first
changes=$(find "$first" -maxdepth 1 -name "tolvane_*_$architecture.changes")
deb=$(find "$first" -maxdepth 1 -name "tolvane_*_$architecture.deb")
dbgsym=$(find "$first" -maxdepth 1 -name "tolvane-dbgsym_*_$architecture.deb")
if [ ! -f "$changes" ] || [ ! -f "$deb" ]; then
  echo "FAIL: a .changes and a .deb were expected; $first holds: $(ls "$first")" >&2
  exit 1
fi
[ -f "$dbgsym" ] || fail "no -dbgsym package beside $(basename "$deb")"
grep -q ' tolvane_[^ ]*\.dsc$' "$changes" || fail "the .changes lists no source package"

# --- the licence: LICENSE and debian/copyright state the same terms and
# holder ---
tree=$(find "$first" -mindepth 1 -maxdepth 1 -type d -name 'tolvane-*')
license_terms=$(sed -n '/^Permission is hereby granted/,$p' "$tree/LICENSE")
# The stand-alone License paragraph, unfolded: its lines lose their one
# leading space and a lone "." is an empty line.
copyright_terms=$(awk '/^License: MIT$/ { stanza++; next } stanza == 2' "$tree/debian/copyright" | sed 's/^ //; s/^\.$//')
[ -n "$license_terms" ] && [ "$license_terms" = "$copyright_terms" ] \
  || fail "LICENSE and debian/copyright state different terms:"$'\n'"$(diff <(echo "$license_terms") <(echo "$copyright_terms"))"
holder=$(sed -n 's/^Copyright: //p' "$tree/debian/copyright" | head -n 1)
grep -qx "Copyright (c) $holder" "$tree/LICENSE" || fail "LICENSE names no 'Copyright (c) $holder', as debian/copyright does"
grep -q '^Source: .' "$tree/debian/copyright" || fail "debian/copyright's header has no Source field"

# --- control fields ---
field() {
  dpkg-deb -f "$deb" "$1"
}
# A relation field as one package name a line, versions dropped.
names() {
  field "$1" | tr ',|' '\n\n' | sed 's/(.*)//; s/[[:space:]]//g' | grep .
}
version=$(field Version)
upstream_version=${version%-*}
# One version: the program's, with a Debian revision after it.
[ "$upstream_version" = "$project_version" ] && [ "$upstream_version" != "$version" ] \
  || fail "Version is '$version', expected $project_version and a Debian revision"
while IFS='|' read -r name expected; do
  [ "$(field "$name")" = "$expected" ] || fail "$name is '$(field "$name")', expected '$expected'"
done <<EOF
Package|tolvane
Section|net
Priority|optional
Architecture|$architecture
Provides|ident-server
Conflicts|
Replaces|
Breaks|
EOF
# Built for Linux alone: the peer scope needs its socket diagnostics.
dsc=$(find "$first" -maxdepth 1 -name 'tolvane_*.dsc')
dsc_architecture=$(sed -n 's/^Architecture: //p' "$dsc")
[ "$dsc_architecture" = linux-any ] || fail "the source package's Architecture is '$dsc_architecture', expected linux-any"
# The long description warns of what a user must know before installing:
# who gets the name by default, and the option that reaches the internet.
description=$(dpkg-deb -f "$deb" Description)
for words in "every querier" "--map-port" "--peers-only"; do
  grep -qF -- "$words" <<<"$description" || fail "the Description does not mention '$words'"
done
grep -Eqx '[^<>]*[^<> ] <[^<>@ ]+@[^<>@ ]+>' <<<"$(field Maintainer)" || fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
grep -q '^ Description: desktop ident server' <<<"$(dpkg-deb -I "$deb")" || fail "no Description synopsis"

depends=$(names Depends)
# The package that holds each Qt library the build linked: its name is the
# release's (libqt6core6, libqt6core6t64 after the 64-bit time transition).
qt_packages=()
for library in "${qt_libraries[@]}"; do
  owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null | head -n 1 | cut -d: -f1) || true
  [ -n "$owner" ] && qt_packages+=("$owner") || fail "no package holds $library, which the build linked"
done
[ ${#qt_libraries[@]} -gt 0 ] || fail "no Qt library named to look for in Depends"
# field | package | expected in it: yes or no
while IFS='|' read -r relation package expected; do
  if grep -qx "$package" <<<"$(names "$relation")"; then found=yes; else found=no; fi
  [ "$found" = "$expected" ] || fail "$relation ($(field "$relation")) should $([ "$expected" = no ] && echo "not ")name $package"
done <<EOF
Depends|libcap2-bin|yes
Depends|fonts-liberation2|yes
Depends|libc6|yes
Depends|qt6-wayland|no
Recommends|qt6-wayland|yes
$(printf 'Depends|%s|yes\n' "${qt_packages[@]}")
EOF

# Each face the window draws in, as fontconfig finds it here, comes from a
# package that the package depends on: a fresh system then has it too.
faces=$("$print_font_faces")
[ -n "$faces" ] || fail "no font faces printed"
while IFS= read -r face; do
  for style in Regular Bold; do
    IFS='|' read -r found file <<<"$(fc-match -f '%{family[0]}|%{file}' "$face:style=$style")"
    if [ "$found" != "$face" ]; then
      fail "$face $style is not installed (fontconfig gives $found)"
      continue
    fi
    owner=$(dpkg -S "$file" 2>/dev/null | head -n 1 | cut -d: -f1) || true
    grep -qx "${owner:-none}" <<<"$depends" || fail "$face $style ($file) comes from '${owner:-no package}', not in Depends"
  done
done <<<"$faces"

# --- contents: owned by root, nothing setuid, dated by the changelog ---
dpkg-deb -c "$deb" >"$work/contents"
awk '$2 != "root/root"' "$work/contents" | grep . && fail "files above are not owned by root"
grep -q "^-rwxr-xr-x root/root .* \.$installed_binary\$" "$work/contents" || fail "$installed_binary is not mode 0755"
awk '$1 ~ /[sS]/' "$work/contents" | grep . && fail "files above are setuid or setgid"
changelog_date=$(TZ=UTC date -d "@$(dpkg-parsechangelog -l "$first"/tolvane-*/debian/changelog -S Timestamp)" '+%Y-%m-%d %H:%M')
TZ=UTC dpkg-deb -c "$deb" | awk -v date="$changelog_date" '$4 " " $5 != date' | grep . \
  && fail "files above are not dated $changelog_date UTC, the changelog entry's date"

# --- lintian, pedantic, on the source and binary packages: no error or
# warning (pedantic and informational remarks are not counted), but the one
# it gives for appstreamcli's failure where appstreamcli's remarks on the
# package's metainfo are all that appstream_remarks.sh allows this AppStream
# version (AppStream 1.0 and later fail a metainfo without a homepage) ---
as_root=()
[ "$(id -u)" -ne 0 ] || as_root=(--allow-root)
lintian "${as_root[@]}" --pedantic --fail-on none --tag-display-limit 0 "$changes" >"$work/lintian" 2>"$work/lintian.stderr" \
  || fail "lintian could not check the packages: $(cat "$work/lintian.stderr")"
staging=$work/staging
dpkg-deb -x "$deb" "$staging"
allowed_warning=none
appstream_remarks=$(bash "$(dirname "${BASH_SOURCE[0]}")/appstream_remarks.sh" "$staging"/usr/share/metainfo/*.metainfo.xml) \
  && [ -n "$appstream_remarks" ] && allowed_warning='W: tolvane: appstream-metadata-validation-failed .*'
grep -E '^[EW]:' "$work/lintian" | grep -vx -- "$allowed_warning" && fail "lintian reports the errors or warnings above"

# --- hardening ---
binary=$staging$installed_binary
# PIE, stack protector, RELRO and BIND_NOW, as the binary has them. Three
# of hardening-check's tests cannot speak for this program: control flow
# marking needs every object linked in to be marked, and glibc's start
# files (Scrt1.o, crti.o) are not, on Debian 12, 13 and testing; every
# checkable call the program makes has either a bound the compiler proves
# (fortify then emits the plain call) or a buffer of unknown size, so there
# is no __*_chk call for it to find; and its ARM branch protection test
# (in the releases that have it) does not apply to another architecture.
# That every compile had _FORTIFY_SOURCE, -fcf-protection and
# -fstack-clash-protection where the release's flags give them, as every
# other flag Debian's hardening gives, blhc reads from the build log.
not_required=(--nocfprotection --nofortify)
hardening_checks=$(hardening-check --help 2>&1) || true
grep -q -- --nobranchprotection <<<"$hardening_checks" && [ "$architecture" != arm64 ] \
  && not_required+=(--nobranchprotection)
hardening-check "${not_required[@]}" "$binary" >"$work/hardening" \
  || fail "hardening-check ${not_required[*]}: $(cat "$work/hardening")"
for log in "$package_dir"/first/build.log "$package_dir"/second/build.log; do
  blhc --bindnow "$log" >"$work/blhc" || fail "blhc on $log (status $?): $(head -n 5 "$work/blhc")"
done
# The debugging symbols are in the -dbgsym package, under the binary's
# build id, and no compiler's .comment is left in the binary.
build_id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: //p')
[ -n "$build_id" ] || fail "$installed_binary has no build id"
[ -f "$dbgsym" ] && ! grep -q "\./usr/lib/debug/\.build-id/${build_id:0:2}/${build_id:2}\.debug\$" <<<"$(dpkg-deb -c "$dbgsym")" \
  && fail "$(basename "$dbgsym") holds no symbols for build id $build_id"
readelf -S "$binary" | grep -E '\.(comment|debug_info|symtab)( |$)' && fail "$installed_binary keeps the sections above"

# --- the same bytes from a second build of the same sources ---
for package in "$deb" ${dbgsym:+"$dbgsym"}; do
  other=$package_dir/second/$(basename "$package")
  if [ ! -f "$other" ]; then
    fail "the second build made no $(basename "$package")"
  elif ! cmp -s "$package" "$other"; then
    # What differs: the files' sums, or else their names, modes and dates.
    describe() {
      dpkg-deb --ctrl-tarfile "$1" | tar -xOf - ./md5sums
      TZ=UTC dpkg-deb -c "$1"
    }
    fail "two builds gave different $(basename "$package"):"$'\n'"$(diff <(describe "$package") <(describe "$other") | grep '^[<>]')"
  fi
done

# --- the program names the package's version ---
printed=$("$binary" --version) || fail "$installed_binary --version failed"
[ "$printed" = "Tolvane $upstream_version" ] || fail "$installed_binary --version prints '$printed', expected 'Tolvane $upstream_version'"

# --- maintainer scripts ---
scripts=$work/control
dpkg-deb -e "$deb" "$scripts"
for script in postinst prerm; do
  [ -x "$scripts/$script" ] || fail "$script missing or not executable"
  sh -n "$scripts/$script" || fail "$script is not valid sh"
done
[ ! -e "$scripts/conffiles" ] || fail "the package has conffiles, which a purge would have to clean: $(cat "$scripts/conffiles")"

# A stand-in setcap first on PATH records its arguments and exits with
# $SETCAP_STATUS; the scripts call setcap by name, as dpkg's PATH finds it.
mkdir "$work/bin"
cat >"$work/bin/setcap" <<'EOF'
#!/bin/sh
echo "$*" >>"$SETCAP_LOG"
exit "$SETCAP_STATUS"
EOF
chmod +x "$work/bin/setcap"

# script | argument dpkg passes | setcap's exit status | expected setcap call (empty: none)
while IFS='|' read -r script argument status expected_call; do
  case_name="$script $argument (setcap exits $status)"
  log=$work/setcap.log
  : >"$log"
  if ! PATH="$work/bin:$PATH" SETCAP_LOG="$log" SETCAP_STATUS="$status" \
      sh "$scripts/$script" "$argument" >"$work/stdout" 2>"$work/stderr"; then
    fail "$case_name exited non-zero: $(cat "$work/stderr")"
  fi
  [ "$(cat "$log")" = "$expected_call" ] || fail "$case_name called setcap '$(cat "$log")', expected '$expected_call'"
  # A failed grant must say so and name the remedy, without failing the install.
  if [ "$script" = postinst ] && [ "$status" -ne 0 ]; then
    grep -q "setcap cap_net_bind_service=+ep $installed_binary" "$work/stderr" \
      || fail "$case_name gave no remedy on stderr: $(cat "$work/stderr")"
  elif [ -s "$work/stderr" ]; then
    fail "$case_name wrote to stderr: $(cat "$work/stderr")"
  fi
done <<EOF
postinst|configure|0|cap_net_bind_service=+ep $installed_binary
postinst|configure|1|cap_net_bind_service=+ep $installed_binary
postinst|abort-upgrade|0|cap_net_bind_service=+ep $installed_binary
postinst|abort-remove|0|cap_net_bind_service=+ep $installed_binary
postinst|abort-deconfigure|0|cap_net_bind_service=+ep $installed_binary
prerm|remove|0|-r $installed_binary
prerm|remove|1|-r $installed_binary
prerm|upgrade|0|-r $installed_binary
prerm|deconfigure|0|-r $installed_binary
prerm|failed-upgrade|0|
EOF

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
