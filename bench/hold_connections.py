#!/usr/bin/env python3
"""Holds established TCP connections on loopback for the benchmark.

Listens on LISTEN (an ephemeral port), opens COUNT connections to it from
FROM and accepts them, prints `ports=LISTENER_PORT,FIRST_CLIENT_PORT` and
`held=COUNT` on stdout, and holds every connection until SIGTERM.

usage: hold_connections.py --count N --listen 127.x.y.z --from 127.x.y.z
"""
import argparse
import resource
import signal
import socket
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--listen", required=True)
    parser.add_argument("--from", dest="source", required=True)
    options = parser.parse_args()

    # Taken by sigwait below, never delivered.
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if 2 * options.count + 16 > hard:
        sys.exit(f"hold_connections: {options.count} connections need more than {hard} descriptors")

    listener = socket.socket()
    listener.bind((options.listen, 0))
    listener.listen(socket.SOMAXCONN)
    held = []
    for _ in range(options.count):
        client = socket.socket()
        client.bind((options.source, 0))
        client.connect(listener.getsockname())
        server, _ = listener.accept()
        held += [client, server]
    print(f"ports={listener.getsockname()[1]},{held[0].getsockname()[1]}")
    print(f"held={options.count}", flush=True)
    signal.sigwait([signal.SIGTERM, signal.SIGINT])


if __name__ == "__main__":
    main()
