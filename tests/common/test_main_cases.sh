#!/usr/bin/env bash
# Runs the shared test main's fixture (test_main_fixture.cpp) as a developer
# runs one test: each row gives the arguments, the exit status expected, a
# pattern the output must hold and one it must not.
#
#   test_main_cases.sh FIXTURE
set -uo pipefail
fixture=$1
failures=0

# arguments | status | output holds (grep -E) | output lacks (grep -E; empty: no check)
while IFS='|' read -r arguments status holds lacks; do
  # shellcheck disable=SC2086 # the arguments are split as a shell would
  output=$("$fixture" $arguments 2>&1)
  actual=$?
  problem=
  if [ "$actual" -ne "$status" ]; then
    problem="exit status $actual, expected $status"
  elif ! grep -Eq -- "$holds" <<<"$output"; then
    problem="no line matches '$holds'"
  elif [ -n "$lacks" ] && grep -Eq -- "$lacks" <<<"$output"; then
    problem="a line matches '$lacks'"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL: '$arguments': $problem; output:"$'\n'"$output" >&2
    failures=$((failures + 1))
  fi
done <<'EOF_CASES'
passes|0|^PASS   : tolvane::test::FirstTest::passes\(\)|SecondTest|
rows:one|0|^PASS   : tolvane::test::FirstTest::rows\(one\)|FAIL|
rows|1|^FAIL!  : tolvane::test::FirstTest::rows\(two\)|SecondTest|
shared|0|^PASS   : tolvane::test::SecondTest::shared\(\)|fails|
-class FirstTest|1|^FAIL!  : tolvane::test::FirstTest::rows\(two\)|SecondTest|
-class tolvane::test::SecondTest shared|0|^PASS   : tolvane::test::SecondTest::shared\(\)|FirstTest|
-class SecondTest passes|1|^Unknown test function: 'passes'|PASS|
-class NoSuchTest|1|^No test class 'NoSuchTest' here|PASS|
noSuchFunction|1|^Unknown test function: 'noSuchFunction' \(-functions lists what can be run\)$|PASS|
-functions|0|^fails\(\)$|PASS|
-functions|0|^rows\(\)$|rows_data|
-class SecondTest -functions|0|^fails\(\)$|passes|
-datatags|0|^tolvane::test::FirstTest rows two$|PASS|
-datatags|0|^tolvane::test::SecondTest fails$|PASS|
|1|^FAIL!  : tolvane::test::SecondTest::fails\(\)|
EOF_CASES

# Run by hand where there is no display and no platform chosen, the main
# picks the offscreen one rather than abort.
output=$(env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY "$fixture" passes 2>&1)
actual=$?
if [ "$actual" -ne 0 ]; then
  echo "FAIL: 'passes' without a display or QT_QPA_PLATFORM: exit status $actual; output:"$'\n'"$output" >&2
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
echo "all cases passed"
