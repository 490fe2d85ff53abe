#!/usr/bin/env python3
"""Starts a command and prints how long it took until TCP port 113 of this
network namespace accepts a connection, as startup_seconds=S, and the
command's peak resident memory as peak_kib=K; then ends it with SIGTERM.

usage: bench/time_to_listen.py COMMAND [ARG...]
"""
import socket
import subprocess
import sys
import time

POLL_SECONDS = 0.001
GIVE_UP_SECONDS = 900


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    start = time.monotonic()
    process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
    try:
        while True:
            probe = socket.socket()
            try:
                probe.connect(("127.0.0.1", 113))
                break
            except OSError:
                if process.poll() is not None:
                    sys.exit("the command ended without listening")
                if time.monotonic() - start > GIVE_UP_SECONDS:
                    sys.exit("not listening after %d s" % GIVE_UP_SECONDS)
                time.sleep(POLL_SECONDS)
            finally:
                probe.close()
        print("startup_seconds=%.4f" % (time.monotonic() - start))
        print("peak_kib=%d" % peak_kib(process.pid))
    finally:
        process.terminate()
        process.wait()


if __name__ == "__main__":
    main()
