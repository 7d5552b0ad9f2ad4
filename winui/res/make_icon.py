#!/usr/bin/env python3
"""Draws the program's icon (a blue tile with an interface card) into
qivserver.ico at 16, 32 and 48 pixels, 32-bit with alpha:
    python3 make_icon.py qivserver.ico"""
import struct
import sys


def inside_rounded(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def pixel(size, x, y):
    """RGBA of one pixel, sampled at its centre (4 x 4 supersampling)."""
    acc = [0, 0, 0, 0]
    for sy in range(4):
        for sx in range(4):
            u = (x + (sx + 0.5) / 4) / size
            v = (y + (sy + 0.5) / 4) / size
            colour = None
            if inside_rounded(u, v, 0.02, 0.02, 0.98, 0.98, 0.2):
                t = v
                colour = (int(86 + (22 - 86) * t), int(140 + (56 - 140) * t), int(214 + (122 - 214) * t))
                if inside_rounded(u, v, 0.16, 0.26, 0.84, 0.74, 0.05):
                    colour = (245, 247, 250)
                    if 0.27 <= u <= 0.50 and 0.36 <= v <= 0.54:
                        colour = (40, 120, 72)
                    if 0.64 <= v <= 0.70 and int((u - 0.22) / 0.06) % 2 == 0 and 0.22 <= u <= 0.78:
                        colour = (222, 184, 76)
            if colour:
                acc[0] += colour[0]
                acc[1] += colour[1]
                acc[2] += colour[2]
                acc[3] += 255
    n = 16
    a = acc[3] // n
    if a == 0:
        return (0, 0, 0, 0)
    return (acc[0] * 255 // acc[3], acc[1] * 255 // acc[3], acc[2] * 255 // acc[3], a)


def image(size):
    rows = []
    for y in range(size - 1, -1, -1):  # bottom-up
        row = b""
        for x in range(size):
            r, g, b, a = pixel(size, x, y)
            row += bytes((b, g, r, a))
        rows.append(row)
    xor = b"".join(rows)
    mask_row = ((size + 31) // 32) * 4
    andmask = b"\0" * (mask_row * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(andmask), 0, 0, 0, 0)
    return header + xor + andmask


def main():
    sizes = [16, 32, 48]
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


main()
