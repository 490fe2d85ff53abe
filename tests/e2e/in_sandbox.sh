#!/usr/bin/env bash
# Runs a command as a user would meet Tolvane, in a private network
# namespace (so port 113 can be bound without privilege and nothing outside
# is reached) with its own X server and a small window manager.
# Usage: in_sandbox.sh COMMAND [ARG...]
set -euo pipefail

if [ "${TOLVANE_IN_SANDBOX:-}" != 1 ]; then
  # Root needs no user namespace for a network namespace of its own (and a
  # chroot or a container may forbid one); anyone else maps to root in one.
  if [ "$(id -u)" -eq 0 ]; then
    exec env TOLVANE_IN_SANDBOX=1 unshare -n "$0" "$@"
  fi
  exec env TOLVANE_IN_SANDBOX=1 unshare -rn "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d)
cleanup() {
  kill "${wm_pid:-}" "${x_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd picks a free display number, so parallel runs do not collide.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -dpi 96 >"$work/xvfb.log" 2>&1 &
x_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY

HOME="$work" openbox >"$work/openbox.log" 2>&1 &
wm_pid=$!
for _ in $(seq 100); do
  wmctrl -m >/dev/null 2>&1 && break
  sleep 0.1
done

export QT_QPA_PLATFORM=xcb
"$@"
