#!/usr/bin/env python3
"""Leaves TCP connections in TIME-WAIT on loopback for the benchmark.

Listens on LISTEN (an ephemeral port) and opens COUNT connections to it from
the addresses FROM.1 .. FROM.SOURCES in turn; each is accepted and closed,
the client first, so that the client's end waits in TIME-WAIT (60 s) in the
kernel's table of connections. Prints `time_wait=COUNT` on stdout and exits.

usage: make_time_wait.py --count N --listen 127.x.y.z --from 127.x.y --sources S
"""
import argparse
import socket


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--listen", required=True)
    parser.add_argument("--from", dest="prefix", required=True)
    parser.add_argument("--sources", type=int, default=8)
    options = parser.parse_args()

    listener = socket.socket()
    listener.bind((options.listen, 0))
    listener.listen(socket.SOMAXCONN)
    target = listener.getsockname()
    for n in range(options.count):
        client = socket.socket()
        client.bind((f"{options.prefix}.{n % options.sources + 1}", 0))
        client.connect(target)
        server, _ = listener.accept()
        client.close()
        server.close()
    print(f"time_wait={options.count}", flush=True)


if __name__ == "__main__":
    main()
