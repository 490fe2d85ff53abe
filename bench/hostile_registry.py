#!/usr/bin/env python3
"""Writes a REGEDIT4 file built to cost a reader time or memory.

usage: bench/hostile_registry.py KIND BYTES PATH

KIND is one of
  deep-values  one key 512 levels of 255-character names deep, then value
               lines up to BYTES
  deep-keys    distinct keys 500 levels deep, up to BYTES
  short-levels one key line of levels of one character each, up to BYTES
  blank        the header, then blank lines up to BYTES
  one-line     the header alone (BYTES is ignored)
The benchmark's start-up row, the end-to-end tests and the REGEDIT4 fuzz
target's seed use the same files.
"""
import sys


def deep_values(size, out):
    out.write(b"REGEDIT4\r\n[HKEY_CURRENT_USER")
    for level in range(512):
        out.write(b"\\" + (b"%03d" % level) + b"k" * 252)
    out.write(b"]\r\n")
    number = 0
    while out.tell() < size:
        out.write(b'"v%d"="x"\r\n' % number)
        number += 1


def deep_keys(size, out):
    out.write(b"REGEDIT4\r\n")
    number = 0
    while out.tell() < size:
        out.write(b"[HKEY_CURRENT_USER\\%d" % number + b"\\k" * 499 + b"]\r\n")
        number += 1


def short_levels(size, out):
    out.write(b"REGEDIT4\r\n[HKEY_CURRENT_USER")
    out.write(b"\\k" * max(0, (size - out.tell() - 3) // 2))
    out.write(b"]\r\n")


def blank(size, out):
    out.write(b"REGEDIT4\n")
    out.write(b"\n" * max(0, size - out.tell()))


def one_line(_size, out):
    out.write(b"REGEDIT4\r\n")


KINDS = {
    "deep-values": deep_values,
    "deep-keys": deep_keys,
    "short-levels": short_levels,
    "blank": blank,
    "one-line": one_line,
}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in KINDS:
        sys.exit(__doc__)
    with open(sys.argv[3], "wb") as out:
        KINDS[sys.argv[1]](int(sys.argv[2]), out)
    # Never past the reader's 16 MiB limit: the file would be ignored whole.
    with open(sys.argv[3], "rb+") as out:
        out.truncate(min(out.seek(0, 2), 16 * 1024 * 1024))


if __name__ == "__main__":
    main()
