#!/usr/bin/env bash
# Runs scripts/test's stages that need no build (scripts/test --tests) as
# they run where the system refuses to make namespaces (a chroot, a
# container, a build daemon): every test that needs a namespace, and the
# two runs at once of those, must be skipped with the reason, and the run
# must end with nothing failed and exit 0.
#
# The refusal is an unshare first on PATH that fails as the kernel's does;
# the tests are those of BUILD_DIR that run in a sandbox, reached from a
# CTest tree of this run's own, so that BUILD_DIR's logs are left alone.
#
#   namespaces_refused.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/bin" "$work/tree"
cat >"$work/bin/unshare" <<'EOF'
#!/bin/sh
echo "unshare: unshare failed: Operation not permitted" >&2
exit 1
EOF
chmod +x "$work/bin/unshare"

# The folders of BUILD_DIR's own CTest tree, as its subdirs() lines link
# them: a package build's tree inside it is another build.
sandboxed=()
walk() {
  local folder=$1 sub
  [ -f "$folder/CTestTestfile.cmake" ] || return 0
  grep -q 'scripts/in-sandbox' "$folder/CTestTestfile.cmake" && sandboxed+=("$folder")
  while IFS= read -r sub; do
    walk "$folder/$sub"
  done < <(sed -n 's/^subdirs("\(.*\)")$/\1/p' "$folder/CTestTestfile.cmake")
}
walk "$build_dir"
if [ ${#sandboxed[@]} -eq 0 ]; then
  echo "FAIL: no test of $build_dir runs in scripts/in-sandbox" >&2
  exit 1
fi
printf 'subdirs("%s")\n' "${sandboxed[@]}" >"$work/tree/CTestTestfile.cmake"
expected=$(ctest --test-dir "$work/tree" -N | sed -n 's/^Total Tests: //p')

PATH=$work/bin:$PATH JOBS=2 "$source_dir/scripts/test" --tests "$work/tree" >"$work/log" 2>&1
status=$?

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
[ "$status" -eq 0 ] || fail "scripts/test --tests exited with $status"
summary=$(tail -n 1 "$work/log")
[ "$summary" = "0 passed, 0 failed, 2 skipped" ] || fail "its last line is '$summary', expected '0 passed, 0 failed, 2 skipped'"
reason='cannot make a network namespace here (unshare -r\?n: unshare: unshare failed: Operation not permitted)'
skipped=$(grep -c '(Skipped)$' "$work/log")
[ "$skipped" = "$expected" ] || fail "CTest skipped $skipped of the $expected tests that need a namespace"
grep -q "^skipped  tests .*; skipped: .*($reason)\$" "$work/log" \
  || fail "the tests' stage does not name the skipped tests with the reason"
grep -q "^skipped  two runs at once  *$reason\$" "$work/log" \
  || fail "the two runs at once are not reported as skipped with the reason"
grep -q 'FAILED' "$work/log" && fail "a stage failed"

if [ "$failures" -ne 0 ]; then
  echo "scripts/test --tests said:" >&2
  cat "$work/log" >&2
  exit 1
fi
echo "skipped as they should be: $expected tests and the two runs at once"
