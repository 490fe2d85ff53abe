#!/usr/bin/env bash
# Runs scripts/install-deps on a system that has none of its packages,
# against stand-ins for apt-get, dpkg and sudo: each apt-get it calls, as
# root and through sudo (which, as sudo does, resets the environment), must
# run with DEBIAN_FRONTEND=noninteractive, so that no debconf question
# stops an install; and what it installs must hold git and xz-utils, which
# the README's scripts/orig-tarball runs before anything else is installed.
#
#   install_deps.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
stub() {
  printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
stub apt-get 'echo "frontend=${DEBIAN_FRONTEND:-unset} $*" >>"$CALLS"'
stub dpkg-query 'exit 1'
stub dpkg-checkbuilddeps 'exit 1'
# sudo's env_reset: only what it keeps by default reaches the command.
stub sudo 'exec env -i PATH="$PATH" CALLS="$CALLS" "$@"'

failures=0
for user in 0 1000; do
  stub id "[ \"\$1\" = -u ] && echo $user"
  calls=$work/calls.$user
  : >"$calls"
  if ! CALLS=$calls DEBIAN_FRONTEND= PATH="$work/bin:$PATH" "$source_dir/scripts/install-deps" >"$work/log" 2>&1; then
    echo "FAIL: as user $user, scripts/install-deps failed: $(cat "$work/log")" >&2
    failures=$((failures + 1))
    continue
  fi
  for call in update build-dep install; do
    grep -q "^frontend=noninteractive .*$call" "$calls" \
      || { echo "FAIL: as user $user, apt-get $call ran without DEBIAN_FRONTEND=noninteractive: $(cat "$calls")" >&2; failures=$((failures + 1)); }
  done
  for package in git xz-utils; do
    grep -q "install .* $package\( \|\$\)" "$calls" \
      || { echo "FAIL: as user $user, $package is not installed: $(grep ' install ' "$calls")" >&2; failures=$((failures + 1)); }
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "apt-get ran noninteractive as root and through sudo, and installed git and xz-utils"
