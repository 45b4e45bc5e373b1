#!/usr/bin/env python3
"""Window pictures for CI, with nothing but Python and xwd:

    pictures.py capture WINDOW_ID OUT.png      one X window's picture (xwd -id), as a PNG
    pictures.py still A.png B.png              exit 0 when the two pictures differ in at most STILL
                                               of their pixels (a text's ellipsis animating)
    pictures.py outlined A.png                 exit 0 when the picture shows the controls' pink
                                               outlines (the start-up splash has none)
    pictures.py compare LINUX.png WINDOWS.png  geometry and colours, within a tolerance

compare checks that both pictures have the same size, that their mean colours over blocks of
BLOCK x BLOCK pixels agree within TOLERANCE per channel for at least MATCHING of the blocks (text
is drawn by each platform's own font rasteriser and may differ in width, so blocks that hold text
may differ), and that the pink outlines of the controls (pixels near the accent colour) sit in the
same rows and columns: at least OUTLINES of each side's rows and columns within 3 pixels of one of
the other's (pink text, narrower on one side, moves a few columns). It prints what it measured and exits 1 when a check fails.
"""
import struct
import subprocess
import sys
import zlib

BLOCK = 16
TOLERANCE = 20
MATCHING = 0.95
ACCENT = (0xD3, 0x66, 0xAC)
STILL = 0.005
OUTLINES = 0.85


def read_xwd(data):
    """(width, height, rows of (r, g, b) tuples) of a TrueColor xwd dump of 24 or 32 bits per pixel."""
    fields = struct.unpack_from(">25I", data)
    header_size, _, _, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14:17]
    colours = fields[19]
    if bits_per_pixel not in (24, 32) or depth < 24:
        raise ValueError("xwd picture of %d bits per pixel (depth %d): only 24 and 32 are read" % (bits_per_pixel, depth))
    start = header_size + 12 * colours
    size = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    shifts = [shift(m) for m in (red_mask, green_mask, blue_mask)]
    rows = []
    for y in range(height):
        line = data[start + y * bytes_per_line:start + y * bytes_per_line + size * width]
        pixels = [int.from_bytes(line[i:i + size], order) for i in range(0, size * width, size)]
        rows.append([((p >> shifts[0]) & 0xFF, (p >> shifts[1]) & 0xFF, (p >> shifts[2]) & 0xFF) for p in pixels])
    return width, height, rows


def write_png(path, width, height, rows):
    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def read_png(path):
    """Reads the 8-bit RGB PNGs that write_png makes (any row filter)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, bits, colour = struct.unpack_from(">IIBB", body)
            if bits != 8 or colour != 2:
                raise ValueError("%s: only 8-bit RGB pictures are read" % path)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = 3 * width
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride if kind else 0):
            left = line[i - 3] if i >= 3 else 0
            up = previous[i]
            corner = previous[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, 3)])
        previous = line
    return width, height, rows


def block_means(width, height, rows):
    means = []
    for by in range(0, height - BLOCK + 1, BLOCK):
        for bx in range(0, width - BLOCK + 1, BLOCK):
            total = [0, 0, 0]
            for y in range(by, by + BLOCK):
                for pixel in rows[y][bx:bx + BLOCK]:
                    total[0] += pixel[0]
                    total[1] += pixel[1]
                    total[2] += pixel[2]
            means.append(((bx, by), [t / (BLOCK * BLOCK) for t in total]))
    return means


def accent_profile(width, height, rows):
    """The rows and columns that hold at least 8 pixels near the accent colour."""
    near = [[max(abs(p[0] - ACCENT[0]), abs(p[1] - ACCENT[1]), abs(p[2] - ACCENT[2])) <= 40 for p in row] for row in rows]
    row_hits = [y for y in range(height) if sum(near[y]) >= 8]
    column_hits = [x for x in range(width) if sum(near[y][x] for y in range(height)) >= 8]
    return set(row_hits), set(column_hits)


def profile_agreement(a, b, slack=3):
    """The share of entries of each set that have an entry of the other within slack pixels."""
    if not a and not b:
        return 1.0
    if not a or not b:
        return 0.0

    def covered(xs, ys):
        return sum(1 for x in xs if any(x + d in ys for d in range(-slack, slack + 1))) / len(xs)

    return min(covered(a, b), covered(b, a))


def compare(linux_path, windows_path):
    a = read_png(linux_path)
    b = read_png(windows_path)
    print("  %s: %dx%d; %s: %dx%d" % (linux_path, a[0], a[1], windows_path, b[0], b[1]))
    if a[:2] != b[:2]:
        print("  the pictures differ in size")
        return False
    means_a, means_b = block_means(*a), block_means(*b)
    worst = []
    matching = 0
    for (where, ma), (_, mb) in zip(means_a, means_b):
        difference = max(abs(x - y) for x, y in zip(ma, mb))
        if difference <= TOLERANCE:
            matching += 1
        worst.append((difference, where))
    share = matching / len(means_a)
    worst.sort(reverse=True)
    print("  blocks of %dx%d within %d per channel: %d of %d (%.1f %%, at least %.0f %% needed); largest differences at %s"
          % (BLOCK, BLOCK, TOLERANCE, matching, len(means_a), 100 * share, 100 * MATCHING,
             ", ".join("(%d,%d) %.0f" % (w[1][0], w[1][1], w[0]) for w in worst[:3])))
    rows_a, columns_a = accent_profile(*a)
    rows_b, columns_b = accent_profile(*b)
    rows_share, columns_share = profile_agreement(rows_a, rows_b), profile_agreement(columns_a, columns_b)
    print("  accent outlines: %d/%d rows and %d/%d columns; each side's found within 3 pixels on the other: rows %.1f %%, columns %.1f %% (at least %.0f %% needed)"
          % (len(rows_a), len(rows_b), len(columns_a), len(columns_b), 100 * rows_share, 100 * columns_share, 100 * OUTLINES))
    return share >= MATCHING and rows_share >= OUTLINES and columns_share >= OUTLINES


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "capture":
        data = subprocess.run(["xwd", "-silent", "-id", sys.argv[2]], check=True, stdout=subprocess.PIPE).stdout
        write_png(sys.argv[3], *read_xwd(data))
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "still":
        a, b = read_png(sys.argv[2]), read_png(sys.argv[3])
        if a[:2] != b[:2]:
            return 1
        changed = sum(1 for row_a, row_b in zip(a[2], b[2]) for p, q in zip(row_a, row_b) if p != q)
        return 0 if changed <= STILL * a[0] * a[1] else 1
    if len(sys.argv) == 3 and sys.argv[1] == "outlined":
        rows, columns = accent_profile(*read_png(sys.argv[2]))
        return 0 if len(rows) >= 10 and len(columns) >= 10 else 1
    if len(sys.argv) == 4 and sys.argv[1] == "compare":
        return 0 if compare(sys.argv[2], sys.argv[3]) else 1
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
