#!/usr/bin/env bash
# Builds the Debian package with CPack, as a user following the README
# does, and checks it without installing it: its name and control fields,
# that dpkg-shlibdeps filled in the Qt libraries beside what we name, that
# the faces the window draws in come from packages it depends on, that it
# holds exactly the installed files under /usr, what lintian says of it,
# and what its maintainer scripts do, run against a stand-in setcap that
# succeeds or fails.
#
#   test_package.sh BUILD_DIR PRINT_FONT_FACES
set -euo pipefail

build_dir=$1
print_font_faces=$2
here=$(dirname "$0")
installed_binary=/usr/bin/tolvane

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; echo "FAIL: cpack failed" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
deb=$work/out/tolvane_${version}_$(dpkg --print-architecture).deb
if [ ! -f "$deb" ]; then
  echo "FAIL: no $(basename "$deb"); cpack made: $(cd "$work/out" && ls ./*.deb 2>/dev/null)" >&2
  exit 1
fi

# --- control fields ---
field() {
  dpkg-deb -f "$deb" "$1"
}
while IFS='|' read -r name expected; do
  [ "$(field "$name")" = "$expected" ] || fail "$name is '$(field "$name")', expected '$expected'"
done <<EOF
Package|tolvane
Version|$version
Section|net
Priority|optional
Architecture|$(dpkg --print-architecture)
EOF

# Debian's "Name <address>"; without DEBFULLNAME and DEBEMAIL at configure
# time, the project's name at a local address.
maintainer=$(field Maintainer)
fallback_maintainer='Tolvane <tolvane@localhost>'
grep -Eqx '[^<>]*[^<> ] <[^<>@ ]+@[^<>@ ]+>' <<<"$maintainer" || fail "Maintainer '$maintainer' is not 'Name <address>'"

# Depends as a list of package names, versions dropped.
depends=$(field Depends | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g')
for needed in libcap2-bin fonts-liberation2 qt6-wayland libqt6core6 libqt6gui6 libqt6widgets6 libc6 libstdc++6; do
  grep -qx "$needed" <<<"$depends" || fail "Depends lacks $needed: $(field Depends)"
done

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
# grep -q would stop reading early, and pipefail would count dpkg-deb's SIGPIPE.
grep -q '^ Description: desktop ident server' <<<"$(dpkg-deb -I "$deb")" || fail "no Description synopsis"

# --- contents: every file under /usr, owned by root, nothing setuid ---
dpkg-deb -c "$deb" >"$work/contents"
if ! file_diff=$(diff <(sort "$here/installed_files.txt") <(awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' "$work/contents" | sort)); then
  fail "package files differ from installed_files.txt (< missing, > unexpected):"$'\n'"$file_diff"
fi
awk '$2 != "root/root"' "$work/contents" | grep . && fail "files above are not owned by root"
grep -q "^-rwxr-xr-x root/root .* \.$installed_binary\$" "$work/contents" || fail "$installed_binary is not mode 0755"
awk '$1 ~ /[sS]/' "$work/contents" | grep . && fail "files above are setuid or setgid"

# --- lintian: no error or warning. The only ones left are those of the
# fallback Maintainer, whose local address lintian rightly calls bogus:
# set DEBFULLNAME and DEBEMAIL to build a package to hand out. Info tags
# (hardening flags, strip sections) are not counted.
lintian --fail-on none --tag-display-limit 0 "$deb" >"$work/lintian" 2>"$work/lintian.stderr" \
  || fail "lintian could not check the package: $(cat "$work/lintian.stderr")"
tolerated='^$'
[ "$maintainer" = "$fallback_maintainer" ] && tolerated='^[EW]: tolvane: (bogus-mail-host Maintainer|bogus-mail-host-in-debian-changelog) tolvane@localhost( |$)'
if grep -E '^[EW]:' "$work/lintian" | grep -Ev "$tolerated" >"$work/lintian.ours"; then
  fail "lintian:"$'\n'"$(cat "$work/lintian.ours")"
fi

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
