#!/usr/bin/env bash
# Checks that the suite's tests keep to themselves: each TEST named runs
# twice at the same time, exactly as CTest runs it (its command and
# environment as `ctest --show-only=json-v1` describes them), and both runs
# must pass. A test that reads the machine's connection table, makes
# interfaces or namespaces, or binds fixed addresses outside a network
# namespace of its own makes the other run fail. A run that exits with the
# test's SKIP_RETURN_CODE skipped, as CTest counts it (no namespace can be
# made here): its reason is said, and when every run skipped the script
# exits with 77 itself, having shown nothing either way.
#
#   concurrent_runs.sh BUILD_DIR TEST...
set -uo pipefail
build_dir=$(cd "$1" && pwd)
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# TEST's working folder on the first line, its SKIP_RETURN_CODE (or an
# empty line) on the second, then its command, one argument a line, then
# its environment, NAME=VALUE a line.
describe() {
  ctest --test-dir "$build_dir" --show-only=json-v1 | python3 -c '
import json, sys
name = sys.argv[1]
tests = [t for t in json.load(sys.stdin)["tests"] if t["name"] == name]
if not tests:
    sys.exit("no test " + name + " in this build")
test = tests[0]
properties = {entry["name"]: entry["value"] for entry in test.get("properties", [])}
print(properties.get("WORKING_DIRECTORY", "."))
print(properties.get("SKIP_RETURN_CODE", ""))
for argument in test["command"]:
    print(argument)
print("--environment--")
for value in properties.get("ENVIRONMENT", []):
    if value:
        print(value)
' "$1"
}

failures=0
passes=0
reasons=()
for test in "$@"; do
  if ! describe "$test" >"$work/$test.description"; then
    echo "FAIL: $test: cannot read its command from CTest" >&2
    failures=$((failures + 1))
    continue
  fi
  folder=$(head -n 1 "$work/$test.description")
  skip_status=$(sed -n 2p "$work/$test.description")
  mapfile -t command < <(sed '1,2d; /^--environment--$/,$d' "$work/$test.description")
  mapfile -t environment < <(sed '1,/^--environment--$/d' "$work/$test.description")
  pids=()
  for run in 1 2; do
    (cd "$folder" && exec env "${environment[@]}" "${command[@]}") >"$work/$test.$run.log" 2>&1 &
    pids+=($!)
  done
  for run in 1 2; do
    wait "${pids[$((run - 1))]}"
    status=$?
    if [ "$status" -eq 0 ]; then
      echo "passed: $test, run $run of two at once"
      passes=$((passes + 1))
    elif [ -n "$skip_status" ] && [ "$status" -eq "$skip_status" ]; then
      reason=$(grep -Ev '^[[:space:]]*$' "$work/$test.$run.log" | tail -n 1 | sed 's/^skipped: //')
      echo "not run: $test, run $run of two at once: $reason"
      reasons+=("$reason")
    else
      echo "FAIL: $test, run $run of two at once, exit status $status; its output ends:" >&2
      tail -n 40 "$work/$test.$run.log" >&2
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ] || exit 1
if [ "$passes" -eq 0 ]; then
  echo "skipped: $(printf '%s\n' "${reasons[@]:-no test named}" | sort -u | paste -sd ';' | sed 's/;/; /g')"
  exit 77
fi
