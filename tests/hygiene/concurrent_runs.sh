#!/usr/bin/env bash
# Checks that the suite's tests keep to themselves: each TEST named runs
# twice at the same time, exactly as CTest runs it (its command and
# environment as `ctest --show-only=json-v1` describes them), and both runs
# must pass. A test that reads the machine's connection table, makes
# interfaces or namespaces, or binds fixed addresses outside a network
# namespace of its own makes the other run fail.
#
#   concurrent_runs.sh BUILD_DIR TEST...
set -uo pipefail
build_dir=$(cd "$1" && pwd)
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# TEST's working folder on the first line, then its command, one argument a
# line, then its environment, NAME=VALUE a line.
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
for argument in test["command"]:
    print(argument)
print("--environment--")
for value in properties.get("ENVIRONMENT", []):
    if value:
        print(value)
' "$1"
}

failures=0
for test in "$@"; do
  if ! describe "$test" >"$work/$test.description"; then
    echo "FAIL: $test: cannot read its command from CTest" >&2
    failures=$((failures + 1))
    continue
  fi
  folder=$(head -n 1 "$work/$test.description")
  mapfile -t command < <(sed '1d; /^--environment--$/,$d' "$work/$test.description")
  mapfile -t environment < <(sed '1,/^--environment--$/d' "$work/$test.description")
  pids=()
  for run in 1 2; do
    (cd "$folder" && exec env "${environment[@]}" "${command[@]}") >"$work/$test.$run.log" 2>&1 &
    pids+=($!)
  done
  for run in 1 2; do
    if wait "${pids[$((run - 1))]}"; then
      echo "passed: $test, run $run of two at once"
    else
      echo "FAIL: $test, run $run of two at once, exit status $?; its output ends:" >&2
      tail -n 40 "$work/$test.$run.log" >&2
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ]
