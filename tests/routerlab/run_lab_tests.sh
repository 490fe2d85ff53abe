#!/usr/bin/env bash
# Runs the router lab's test driver: DRIVER [ARG...], as CTest does.
# The lab needs root in the namespaces it makes: real root, or root of a
# user namespace (where /run/netns, which only real root may write, is
# replaced by a private one in a mount namespace of its own). Where neither
# is possible the tests are skipped, with the reason, and only then.
# Every lab of this run is removed on the way out, whatever ends the driver.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly SkipStatus=77

if [ "${LAB_PRIVATE_NETNS:-}" = 1 ]; then
  # In a mount namespace of our own, made below.
  mount --make-rprivate / 2>/dev/null
  mkdir -p /run/netns 2>/dev/null || mount -t tmpfs lab-run /run || exit $SkipStatus
  mkdir -p /run/netns && mount -t tmpfs lab-netns /run/netns || exit $SkipStatus
elif [ "$(id -u)" -ne 0 ]; then
  if ! unshare -rm true 2>/dev/null; then
    echo "skipped: the router lab needs root or user namespaces, and this user has neither" >&2
    exit $SkipStatus
  fi
  exec env LAB_PRIVATE_NETNS=1 unshare -rm --propagation private "$0" "$@"
elif ! ip netns add "lab-probe-$$" 2>/dev/null; then
  # Root of a user namespace: the machine's /run/netns is not ours.
  unshare -m true 2>/dev/null || {
    echo "skipped: the router lab cannot make network namespaces here (no mount namespace for /run/netns)" >&2
    exit $SkipStatus
  }
  exec env LAB_PRIVATE_NETNS=1 unshare -m --propagation private "$0" "$@"
else
  ip netns del "lab-probe-$$"
fi

# ip netns exec makes / a slave mount in a mount namespace of its own, which
# cannot be where / is not a mount point (a plain chroot).
probe=lab-probe-$$
if command -v ip >/dev/null && ! refusal=$(ip netns add "$probe" 2>&1 && ip netns exec "$probe" true 2>&1); then
  ip netns del "$probe" 2>/dev/null
  echo "skipped: the router lab cannot enter network namespaces here (ip netns: ${refusal:-refused})" >&2
  exit $SkipStatus
fi
ip netns del "$probe" 2>/dev/null

for tool in nft ip python3 /usr/sbin/miniupnpd; do
  command -v "$tool" >/dev/null || { echo "the router lab needs $tool (scripts/install-deps installs it)" >&2; exit 1; }
done

run=tvlab$$
export LAB_RUN=$run LAB_SCRIPT=$here/lab.sh LAB_TOOLS=$here/lab_tools.py
cleanup() { "$here/lab.sh" down-all "$run-"; }
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
"$@"
