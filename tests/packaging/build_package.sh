#!/usr/bin/env bash
# Builds the Debian packages twice from the sources git knows of, as a
# packager does: an upstream tarball of everything but debian/, unpacked
# with debian/ added, then dpkg-buildpackage. The first build makes the
# source and binary packages; the second, of the same sources, the binary
# packages again, in another folder, time zone, locale and umask, for the
# checks to compare byte for byte. dpkg-buildpackage writes beside the tree
# it builds, so each tree sits in a folder of its own under OUTPUT_DIR:
#
#   OUTPUT_DIR/first/   tolvane-VERSION/, build.log, .dsc, .changes, .deb ...
#   OUTPUT_DIR/second/  the same, without the source package
#
# The test suite runs apart, so the builds skip it (nocheck).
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

# The files git tracks or would track, as the working tree has them: a
# build tree or an ignored file never reaches the package. The clone may
# belong to another user than the one running the tests (CI runs as root).
(cd "$source_dir" && git -c safe.directory="$source_dir" ls-files -z --cached --others --exclude-standard) \
  | while IFS= read -r -d '' path; do
      if [ -e "$source_dir/$path" ]; then printf '%s\0' "$path"; fi
    done >"$output_dir/files"
grep -z -v '^debian/' "$output_dir/files" >"$output_dir/upstream-files" || true
grep -z '^debian/' "$output_dir/files" >"$output_dir/debian-files" \
  || { echo "FAIL: $source_dir has no debian/ folder" >&2; exit 1; }

# The tarball is made as a release tarball is, dated by the changelog entry
# rather than by when this clone was made, since files the build installs
# unchanged keep their dates.
orig=$output_dir/tolvane_$upstream_version.orig.tar.xz
release_date=@$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Timestamp)
tar -C "$source_dir" --null -T "$output_dir/upstream-files" --transform "s,^,$tree_name/," \
  --sort=name --owner=0 --group=0 --numeric-owner --mtime="$release_date" -cJf "$orig"

# build NAME COMMAND...: COMMAND builds in OUTPUT_DIR/NAME/tolvane-VERSION.
build() {
  local folder=$output_dir/$1
  shift
  mkdir "$folder"
  ln "$orig" "$folder/"
  tar -C "$folder" -xf "$orig"
  tar -C "$source_dir" --null -T "$output_dir/debian-files" -cf - | tar -C "$folder/$tree_name" -xf -
  # Parallel jobs come from DEB_BUILD_OPTIONS alone, and each job's output
  # is kept together, so that the log shows every compile command beside
  # its progress line for blhc to read; the date comes from
  # debian/changelog, as it does for anyone who builds the package.
  if ! (cd "$folder/$tree_name" \
        && env -u MFLAGS -u MAKELEVEL -u SOURCE_DATE_EPOCH MAKEFLAGS=--output-sync=target \
               DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" "$@") >"$folder/build.log" 2>&1; then
    tail -n 40 "$folder/build.log" >&2
    echo "FAIL: the $(basename "$folder") package build failed; its log: $folder/build.log" >&2
    exit 1
  fi
}

build first dpkg-buildpackage -us -uc
build second env TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 sh -c 'umask 0002 && exec dpkg-buildpackage -us -uc -b'

echo "built $version in $output_dir/first and $output_dir/second"
