#!/usr/bin/env bash
# Builds the Debian packages twice from the sources git knows of, as a
# packager does from a clean clone, with the README's commands: the upstream
# tarball from git (scripts/orig-tarball), then dpkg-buildpackage -us -uc.
# The tree is a fresh git repository of one commit holding the files git
# tracks or would track, as the working tree has them, so that changes not
# yet committed are what is tested; the commit is dated by the changelog
# entry, so the tarball is the same from one run to the next. The first
# build makes the source and binary packages; the second, of a clone of
# the same commit, the binary packages again, in another folder, time zone,
# umask and a German locale (a decimal comma, the system's messages in
# German), with the package's own tests run, for the checks to compare byte
# for byte: the tests must pass in any locale, and building them must not
# change what the packages hold. Before the builds, the README's tarball
# command is run where there is no git: it must fail and leave no file.
# dpkg-buildpackage writes beside the tree it builds, so each tree sits in
# a folder of its own under OUTPUT_DIR:
#
#   OUTPUT_DIR/first/   tolvane-VERSION/, build.log, orig tarball, .dsc, .changes, .deb ...
#   OUTPUT_DIR/second/  the same, without the source package
#
# The first build skips the tests (nocheck); the whole suite runs apart.
#
#   build_package.sh SOURCE_DIR OUTPUT_DIR
set -euo pipefail

source_dir=$(cd "$1" && pwd)
output_dir=$2

version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
upstream_version=${version%-*}
tree_name=tolvane-$upstream_version

rm -rf "$output_dir"
mkdir -p "$output_dir"
output_dir=$(cd "$output_dir" && pwd)

# The README's commands for the source package, which this build runs.
readme_commands=$(sed -n 's/^    \(scripts\/orig-tarball\|dpkg-buildpackage -us -uc\)$/\1/p' "$source_dir/README.md" | paste -sd ' ')
if [ "$readme_commands" != "scripts/orig-tarball dpkg-buildpackage -us -uc" ]; then
  echo "FAIL: the README does not give 'scripts/orig-tarball' and then 'dpkg-buildpackage -us -uc' (it gives '$readme_commands')" >&2
  exit 1
fi

# The files git tracks or would track, as the working tree has them: a
# build tree or an ignored file never reaches the package. The clone may
# belong to another user than the one running the tests (CI runs as root).
(cd "$source_dir" && git -c safe.directory="$source_dir" ls-files -z --cached --others --exclude-standard) \
  | while IFS= read -r -d '' path; do
      if [ -e "$source_dir/$path" ] || [ -L "$source_dir/$path" ]; then printf '%s\0' "$path"; fi
    done >"$output_dir/files"
grep -qz '^debian/' "$output_dir/files" || { echo "FAIL: $source_dir has no debian/ folder" >&2; exit 1; }

first_tree=$output_dir/first/$tree_name
mkdir -p "$first_tree"
tar -C "$source_dir" --null -T "$output_dir/files" -cf - | tar -C "$first_tree" -xf -
release_date=@$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Timestamp)
(cd "$first_tree" \
  && git init -q \
  && git add -A \
  && GIT_AUTHOR_NAME=Tolvane GIT_AUTHOR_EMAIL=tolvane@tolvane.invalid GIT_AUTHOR_DATE=$release_date \
     GIT_COMMITTER_NAME=Tolvane GIT_COMMITTER_EMAIL=tolvane@tolvane.invalid GIT_COMMITTER_DATE=$release_date \
     git -c commit.gpgsign=false commit -q -m "the tree under test")
mkdir -p "$output_dir/second"
git clone -q "$first_tree" "$output_dir/second/$tree_name"

# Without git, scripts/orig-tarball says what it needs and writes nothing.
no_git=$output_dir/no-git
mkdir -p "$no_git/bin"
for command in /usr/bin/* /bin/*; do
  [ "$(basename "$command")" = git ] || ln -sf "$command" "$no_git/bin/"
done
if (cd "$output_dir/second/$tree_name" && PATH=$no_git/bin scripts/orig-tarball) >"$no_git/log" 2>&1; then
  echo "FAIL: scripts/orig-tarball succeeded without git: $(cat "$no_git/log")" >&2
  exit 1
fi
grep -q 'needs git' "$no_git/log" || { echo "FAIL: scripts/orig-tarball without git did not say it needs git: $(cat "$no_git/log")" >&2; exit 1; }
left=$(find "$output_dir/second" -maxdepth 1 -name '*.orig.tar*')
[ -z "$left" ] || { echo "FAIL: scripts/orig-tarball without git left $left" >&2; exit 1; }
rm -rf "$no_git"

# The German locale, made here where the system has not got it (messages
# come from the system's translations; Qt reads LANG itself).
german=(env -u LC_ALL -u LC_MESSAGES -u LC_NUMERIC -u LC_CTYPE -u LANGUAGE LANG=de_DE.UTF-8)
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  mkdir -p "$output_dir/locale"
  if localedef -i de_DE -f UTF-8 "$output_dir/locale/de_DE.UTF-8" 2>"$output_dir/localedef.log" \
     || [ -e "$output_dir/locale/de_DE.UTF-8/LC_CTYPE" ]; then
    german+=(LOCPATH="$output_dir/locale")
  else
    echo "note: de_DE.UTF-8 cannot be made here (localedef: $(tail -n 1 "$output_dir/localedef.log")): the system's messages stay English; Qt's numbers are German all the same" >&2
  fi
fi

# build NAME CHECK COMMAND...: COMMAND builds in OUTPUT_DIR/NAME/tolvane-VERSION,
# its tests skipped unless CHECK is "check".
build() {
  local folder=$output_dir/$1 options=nocheck
  [ "$2" = check ] && options=
  shift 2
  # Parallel jobs come from DEB_BUILD_OPTIONS alone, and each job's output
  # is kept together, so that the log shows every compile command beside
  # its progress line for blhc to read; the date comes from
  # debian/changelog, as it does for anyone who builds the package.
  if ! (cd "$folder/$tree_name" \
        && env -u MFLAGS -u MAKELEVEL -u SOURCE_DATE_EPOCH MAKEFLAGS=--output-sync=target \
               DEB_BUILD_OPTIONS="${options:+$options }parallel=${JOBS:-$(nproc)}" "$@") >"$folder/build.log" 2>&1; then
    tail -n 40 "$folder/build.log" >&2
    echo "FAIL: the $(basename "$folder") package build failed; its log: $folder/build.log" >&2
    exit 1
  fi
}

build first nocheck sh -c 'scripts/orig-tarball && dpkg-buildpackage -us -uc'
build second check "${german[@]}" TZ=Pacific/Kiritimati sh -c 'umask 0002 && exec dpkg-buildpackage -us -uc -b'

echo "built $version in $output_dir/first and $output_dir/second"
