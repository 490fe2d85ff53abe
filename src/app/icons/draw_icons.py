#!/usr/bin/env python3
"""Draws Tolvane's two icons as 16-colour XPM files.

The program's icon shows two hands shaking under the lettering "IDENT"
("ID" at 16 pixels); the question icon a white question mark on blue.
Each comes at 16 x 16 and 32 x 32 pixels in the classic 16-colour palette.

At 32 pixels the hands are simple shapes, rasterised with supersampling and
outlined in black; at 16 pixels, where shapes blur into each other, they are
a pixel grid, like the lettering and the question mark: at these sizes a
glyph reads only when every pixel is placed by hand.

Run from anywhere; the XPM files are written beside this script:
    python3 draw_icons.py [--preview DIR]
--preview also writes each icon enlarged eight times as a PNG into DIR.
"""

import math
import os
import struct
import sys
import zlib

# The classic 16-colour palette, one XPM character per colour; "." is
# transparent.
PALETTE = {
    "k": "#000000", "m": "#800000", "g": "#008000", "o": "#808000",
    "n": "#000080", "p": "#800080", "t": "#008080", "s": "#C0C0C0",
    "d": "#808080", "r": "#FF0000", "l": "#00FF00", "y": "#FFFF00",
    "b": "#0000FF", "f": "#FF00FF", "c": "#00FFFF", "w": "#FFFFFF",
    ".": None,
}

# 3 x 5 capitals for the lettering (N needs four columns to read).
LETTERS = {
    "I": ["###", ".#.", ".#.", ".#.", "###"],
    "D": ["##.", "#.#", "#.#", "#.#", "##."],
    "E": ["###", "#..", "##.", "#..", "###"],
    "N": ["#..#", "##.#", "#.##", "#..#", "#..#"],
    "T": ["###", ".#.", ".#.", ".#.", ".#."],
}

# At 16 pixels shapes blur into each other, so the hands are placed pixel by
# pixel: the same sleeves, cuffs and clasp as the larger drawing, with grey
# between the fingers where black would swamp them.
HANDSHAKE_16 = [
    "......kkkkk.....",
    "....kksssssk....",
    "...kwwkkkkkssk..",
    "..kwwwwwwwksssk.",
    ".kwwwwwsdsdssssk",
    "kwkwwwsdsdsdskwk",
    "rwwkwwsdsdsdkwwb",
    "rrwwkkkkkkkkwwbb",
    "rrrwk......kwbbb",
]

QUESTION_32 = [
    "....wwwwww....",
    "..wwwwwwwwww..",
    ".wwwwwwwwwwww.",
    ".wwwww..wwwww.",
    "wwww......wwww",
    "wwww......wwww",
    "..........wwww",
    ".........wwwww",
    "........wwwww.",
    ".......wwwww..",
    "......wwwww...",
    ".....wwwww....",
    ".....wwww.....",
    ".....wwww.....",
    ".....wwww.....",
    "..............",
    "..............",
    ".....wwww.....",
    ".....wwww.....",
    ".....wwww.....",
    ".....wwww.....",
]

QUESTION_16 = [
    "..wwww..",
    ".wwwwww.",
    "ww....ww",
    "......ww",
    ".....ww.",
    "....ww..",
    "...ww...",
    "...ww...",
    "........",
    "...ww...",
    "...ww...",
]


# --- shapes on the 32-pixel canvas ----------------------------------------------

def capsule(ax, ay, bx, by, radius):
    """A stroke of the given radius from a to b, with round ends."""
    def inside(x, y):
        dx, dy = bx - ax, by - ay
        length2 = dx * dx + dy * dy
        t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= radius * radius
    return inside


def band(ax, ay, bx, by, half_width):
    """A straight band from a to b with square ends."""
    def inside(x, y):
        dx, dy = bx - ax, by - ay
        length = math.hypot(dx, dy)
        ux, uy = dx / length, dy / length
        along = (x - ax) * ux + (y - ay) * uy
        across = -(x - ax) * uy + (y - ay) * ux
        return 0 <= along <= length and abs(across) <= half_width
    return inside


# Drawn bottom to top. A shape is outlined where it borders the background
# or a shape of another colour beneath it; a shape marked apart (a finger)
# is outlined against every shape beneath it, so that fingers stay apart.
HANDSHAKE = [
    ("r", band(-3, 32, 7.5, 23.5, 4.2), False),       # left sleeve
    ("b", band(35, 32, 24.5, 23.5, 4.2), False),      # right sleeve
    ("w", band(6.2, 24.5, 8.6, 22.6, 4.6), False),    # left cuff
    ("w", band(25.8, 24.5, 23.4, 22.6, 4.6), False),  # right cuff
    ("s", capsule(23, 21.5, 16, 18.5, 3.9), False),   # right hand's back
    ("w", capsule(9.5, 21.5, 16.5, 18, 4.0), False),  # left hand's back, in front
    ("s", capsule(14.5, 20, 12, 25.5, 1.4), True),    # right hand's fingers
    ("s", capsule(17.3, 20.3, 14.8, 26, 1.4), True),  # curled round it
    ("s", capsule(20, 20.8, 17.6, 26, 1.4), True),
    ("s", capsule(21, 15.6, 13, 16.2, 1.4), True),    # right thumb on top
]


def rasterise(shapes, samples=4):
    """Gives a 32 x 32 grid of shape indices, -1 for the background: each
    pixel takes the shape that is on top in most of its samples."""
    grid = [[-1] * 32 for _ in range(32)]
    for row in range(32):
        for col in range(32):
            votes = {}
            for sy in range(samples):
                for sx in range(samples):
                    x = col + (sx + 0.5) / samples
                    y = row + (sy + 0.5) / samples
                    hit = -1
                    for index, (_, inside, _apart) in enumerate(shapes):
                        if inside(x, y):
                            hit = index
                    votes[hit] = votes.get(hit, 0) + 1
            grid[row][col] = max(votes, key=lambda k: (votes[k], k))
    return grid


def outlined(shapes, grid):
    """Colours each shape's pixels, black where they border the background,
    a shape beneath of another colour, or (for a shape marked apart) any
    shape beneath."""
    size = len(grid)
    pixels = [["."] * size for _ in range(size)]
    for row in range(size):
        for col in range(size):
            index = grid[row][col]
            if index < 0:
                continue
            colour, _, apart = shapes[index]
            edge = any(
                n < 0 or (n < index and (apart or shapes[n][0] != colour))
                for n in (grid[r][c]
                          for r, c in ((row - 1, col), (row + 1, col), (row, col - 1), (row, col + 1))
                          if 0 <= r < size and 0 <= c < size))
            pixels[row][col] = "k" if edge else colour
    return pixels


def stamp(pixels, pattern, top, left, colour):
    for r, line in enumerate(pattern):
        for c, ch in enumerate(line):
            if ch not in ".":
                pixels[top + r][left + c] = colour if ch == "#" else ch


def lettering(word):
    rows = ["" for _ in range(5)]
    for i, letter in enumerate(word):
        for r in range(5):
            rows[r] += ("." if i else "") + LETTERS[letter][r]
    return rows


def banner(pixels, width, height):
    """A navy plate with clipped corners across the top of the icon."""
    size = len(pixels)
    left = (size - width) // 2
    for r in range(height):
        for c in range(left, left + width):
            corner = r in (0, height - 1) and c in (left, left + width - 1)
            if not corner:
                pixels[r][c] = "n"


def program_icon(size):
    if size == 32:
        pixels = outlined(HANDSHAKE, rasterise(HANDSHAKE))
        banner(pixels, 28, 9)
        word = lettering("IDENT")
        stamp(pixels, word, 2, (32 - len(word[0])) // 2, "y")
    else:
        pixels = [["."] * 16 for _ in range(16)]
        stamp(pixels, HANDSHAKE_16, 7, 0, None)
        banner(pixels, 12, 7)
        word = lettering("ID")
        stamp(pixels, word, 1, (16 - len(word[0])) // 2, "y")
    return pixels


def question_icon(size):
    pixels = [["b"] * size for _ in range(size)]
    last = size - 1
    for i in range(size):
        for r, c in ((0, i), (last, i), (i, 0), (i, last)):
            pixels[r][c] = "n"
    for r, c in ((0, 0), (0, last), (last, 0), (last, last)):
        pixels[r][c] = "."
    glyph = QUESTION_32 if size == 32 else QUESTION_16
    top = (size - len(glyph) + 1) // 2
    left = (size - len(glyph[0])) // 2
    # A navy shadow one pixel down and right lifts the glyph off the blue.
    shadow = [line.replace("w", "n") for line in glyph]
    stamp(pixels, shadow, top + 1, left + 1, "n")
    stamp(pixels, glyph, top, left, "w")
    return pixels


# --- output -------------------------------------------------------------------

def xpm(name, pixels):
    # A grid row drawn a pixel short or with a stray colour would shift or
    # break the image; refuse it here rather than in Qt's XPM reader.
    if any(len(row) != len(pixels) for row in pixels):
        raise ValueError(f"{name}: rows must be {len(pixels)} pixels wide")
    used = sorted({ch for row in pixels for ch in row})
    if any(ch not in PALETTE for ch in used):
        raise ValueError(f"{name}: colours outside the palette: {used}")
    lines = [
        "/* XPM */",
        "/* Drawn by draw_icons.py; edit the script, not this file. */",
        f"static const char *{name}[] = {{",
        f'"{len(pixels[0])} {len(pixels)} {len(used)} 1",',
    ]
    for ch in used:
        colour = PALETTE[ch] or "None"
        lines.append(f'"{ch} c {colour}",')
    for i, row in enumerate(pixels):
        lines.append(f'"{"".join(row)}"' + ("," if i < len(pixels) - 1 else ""))
    lines.append("};")
    return "\n".join(lines) + "\n"


def png(pixels, zoom, backdrop=(0, 0, 192)):
    """The icon enlarged, over the main window's blue, for looking at."""
    def rgb(ch):
        colour = PALETTE[ch]
        if colour is None:
            return bytes(backdrop)
        return bytes(int(colour[i:i + 2], 16) for i in (1, 3, 5))
    raw = b""
    for row in pixels:
        line = b"".join(rgb(ch) * zoom for ch in row)
        raw += (b"\x00" + line) * zoom
    size = len(pixels) * zoom

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    preview = None
    if len(sys.argv) == 3 and sys.argv[1] == "--preview":
        preview = sys.argv[2]
    icons = {
        "program_16": program_icon(16), "program_32": program_icon(32),
        "question_16": question_icon(16), "question_32": question_icon(32),
    }
    for name, pixels in icons.items():
        with open(os.path.join(here, name.replace("_", "-") + ".xpm"), "w") as out:
            out.write(xpm(name, pixels))
        if preview:
            with open(os.path.join(preview, name + ".png"), "wb") as out:
                out.write(png(pixels, 8))


if __name__ == "__main__":
    main()
