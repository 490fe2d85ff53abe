#!/usr/bin/env python3
"""Checks the installed theme icons against the XPM drawings they come from.

    check_icons.py XPM_DIR HICOLOR_DIR ICON_NAME

Every PNG must have its folder's size and show the drawing: the 16 and 32
pixel for pixel; the 48, scaled from the 32 by one and a half, wherever a
target pixel lies wholly inside one source pixel (two rows and columns in
three); the scalable SVG, drawn on its own grid, pixel for pixel the 32.
The readers here are independent of Qt, which made the files.
"""

import re
import struct
import sys
import xml.etree.ElementTree as ElementTree
import zlib

TRANSPARENT = (0, 0, 0, 0)


def read_xpm(path):
    with open(path) as source:
        strings = re.findall(r'"([^"]*)"', source.read())
    width, height, colours, chars_per_pixel = map(int, strings[0].split()[:4])
    palette = {}
    for line in strings[1:1 + colours]:
        key, colour_fields = line[:chars_per_pixel], line[chars_per_pixel:].split()
        value = colour_fields[colour_fields.index("c") + 1]
        palette[key] = TRANSPARENT if value.lower() == "none" else parse_hex(value)
    rows = strings[1 + colours:1 + colours + height]
    return [[palette[row[i:i + chars_per_pixel]] for i in range(0, width * chars_per_pixel, chars_per_pixel)]
            for row in rows]


def parse_hex(value):
    return tuple(int(value[i:i + 2], 16) for i in (1, 3, 5)) + (255,)


def paeth(left, up, up_left):
    estimate = left + up - up_left
    distances = (abs(estimate - left), abs(estimate - up), abs(estimate - up_left))
    return (left, up, up_left)[distances.index(min(distances))]


def read_png(path):
    with open(path, "rb") as source:
        data = source.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    position, compressed, header = 8, b"", None
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        position += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    channels = {2: 3, 6: 4}.get(colour_type)
    if depth != 8 or channels is None or interlace:
        raise ValueError(f"{path}: expected 8-bit RGB or RGBA, not interlaced; got {header}")
    raw = zlib.decompress(compressed)
    stride = width * channels
    previous, pixels = bytearray(stride), []
    for row in range(height):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up_left = previous[i - channels] if i >= channels else 0
            predictor = (0, left, previous[i], (left + previous[i]) // 2, paeth(left, previous[i], up_left))[kind]
            line[i] = (line[i] + predictor) & 0xFF
        pixels.append([tuple(line[i:i + channels]) + ((255,) if channels == 3 else ())
                       for i in range(0, stride, channels)])
        previous = line
    return pixels


def read_svg_grid(path):
    svg = ElementTree.parse(path).getroot()
    left, top, width, height = map(int, svg.get("viewBox").split())
    if (left, top) != (0, 0):
        raise ValueError(f"{path}: the view box should start at 0 0")
    grid = [[TRANSPARENT] * width for _ in range(height)]
    for rect in svg.iter("{http://www.w3.org/2000/svg}rect"):
        x, y, w, h = (int(rect.get(name)) for name in ("x", "y", "width", "height"))
        if x < 0 or y < 0 or x + w > width or y + h > height:
            raise ValueError(f"{path}: rect at {x},{y} of {w} x {h} leaves the {width} x {height} view box")
        colour = parse_hex(rect.get("fill"))
        for row in range(y, y + h):
            for col in range(x, x + w):
                grid[row][col] = colour
    return grid


def same(a, b):
    # A transparent pixel's colour is meaningless; compare its alpha only.
    return a == b or (a[3] == 0 and b[3] == 0)


def differences(name, actual, expected, positions):
    bad = [(x, y) for x, y in positions if not same(actual[y][x], expected(x, y))]
    return [f"{name}: {len(bad)} pixels differ from the drawing, first at {bad[0]}: "
            f"{actual[bad[0][1]][bad[0][0]]} instead of {expected(*bad[0])}"] if bad else []


def all_positions(size):
    return [(x, y) for y in range(size) for x in range(size)]


def main():
    xpm_dir, theme_dir, icon = sys.argv[1:4]
    drawing = {size: read_xpm(f"{xpm_dir}/program-{size}.xpm") for size in (16, 32)}
    # 1.5 times the 32: target pixel x lies wholly inside source pixel
    # (2x + 1) // 3 unless x % 3 == 1, where two source pixels mix.
    unmixed_48 = [(x, y) for x, y in all_positions(48) if x % 3 != 1 and y % 3 != 1]
    # theme file, its size, the drawing's pixel for each position, the positions checked
    cases = [
        (f"16x16/apps/{icon}.png", 16, lambda x, y: drawing[16][y][x], all_positions(16)),
        (f"32x32/apps/{icon}.png", 32, lambda x, y: drawing[32][y][x], all_positions(32)),
        (f"48x48/apps/{icon}.png", 48, lambda x, y: drawing[32][(2 * y + 1) // 3][(2 * x + 1) // 3], unmixed_48),
        (f"scalable/apps/{icon}.svg", 32, lambda x, y: drawing[32][y][x], all_positions(32)),
    ]
    failures = []
    for name, size, expected, positions in cases:
        path = f"{theme_dir}/{name}"
        try:
            pixels = read_svg_grid(path) if name.endswith(".svg") else read_png(path)
        except (OSError, ValueError) as error:
            failures.append(str(error))
            continue
        if (len(pixels[0]), len(pixels)) != (size, size):
            failures.append(f"{name}: {len(pixels[0])} x {len(pixels)} pixels, expected {size} x {size}")
            continue
        failures += differences(name, pixels, expected, positions)
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
