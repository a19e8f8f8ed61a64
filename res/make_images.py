#!/usr/bin/env python3
"""Draws the program's images and writes them as Windows BMP and ICO files.

    make_images.py <output folder>

The six 30x30 button bitmaps and the application icon use the standard
16-colour palette; the About picture is 68x74 at 24 bits. Standard library
only, so the build needs nothing but Python 3.
"""
import math
import os
import struct
import sys

# The 16 colours of the standard Windows palette, (r, g, b).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, DARK_GREEN, NAVY, GREY, SILVER = 0, 2, 4, 8, 7
RED, GREEN, BLUE, WHITE = 9, 10, 12, 15


def info_header(width, height, bits, image_size, colours):
    return struct.pack('<IiiHHIIiiII', 40, width, height, 1, bits, 0, image_size, 2835, 2835, colours, 0)


def pack_4bit_rows(pixels, width, height):
    """Bottom-up rows of 4-bit indices, each padded to 4 bytes."""
    stride = ((width * 4 + 31) // 32) * 4
    out = bytearray()
    for y in range(height - 1, -1, -1):
        row = bytearray()
        for x in range(0, width, 2):
            hi = pixels[y][x]
            lo = pixels[y][x + 1] if x + 1 < width else 0
            row.append((hi << 4) | lo)
        row.extend(b'\0' * (stride - len(row)))
        out += row
    return bytes(out)


def palette_bytes():
    return b''.join(struct.pack('<BBBB', b, g, r, 0) for (r, g, b) in PALETTE)


def bmp_4bit(pixels):
    height, width = len(pixels), len(pixels[0])
    bits = pack_4bit_rows(pixels, width, height)
    header = info_header(width, height, 4, len(bits), 16)
    offset = 14 + len(header) + 64
    return struct.pack('<2sIHHI', b'BM', offset + len(bits), 0, 0, offset) + header + palette_bytes() + bits


def bmp_24bit(pixels):
    height, width = len(pixels), len(pixels[0])
    stride = ((width * 24 + 31) // 32) * 4
    bits = bytearray()
    for y in range(height - 1, -1, -1):
        row = bytearray()
        for (r, g, b) in pixels[y]:
            row += bytes((b, g, r))
        row.extend(b'\0' * (stride - len(row)))
        bits += row
    header = info_header(width, height, 24, len(bits), 0)
    offset = 14 + len(header)
    return struct.pack('<2sIHHI', b'BM', offset + len(bits), 0, 0, offset) + header + bytes(bits)


def ico_4bit(images):
    """An icon file with one 16-colour image per entry of images (square
    pixel grids); index None is transparent."""
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for pixels in images:
        size = len(pixels)
        colour = [[0 if p is None else p for p in row] for row in pixels]
        xor = pack_4bit_rows(colour, size, size)
        mask_stride = ((size + 31) // 32) * 4
        mask = bytearray()
        for y in range(size - 1, -1, -1):
            row = bytearray(mask_stride)
            for x in range(size):
                if pixels[y][x] is None:
                    row[x // 8] |= 0x80 >> (x % 8)
            mask += row
        blob = info_header(size, size * 2, 4, len(xor) + len(mask), 16) + palette_bytes() + xor + bytes(mask)
        entries.append(struct.pack('<BBBBHHII', size, size, 16, 0, 1, 4, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack('<HHH', 0, 1, len(images)) + b''.join(entries) + b''.join(blobs)


def inside_triangle(px, py, a, b, c):
    def side(p, q, r):
        return (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1])
    d1, d2, d3 = side((px, py), a, b), side((px, py), b, c), side((px, py), c, a)
    has_neg = d1 < 0 or d2 < 0 or d3 < 0
    has_pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (has_neg and has_pos)


def framed_square(size=30):
    """White square with a grey frame."""
    pixels = [[WHITE] * size for _ in range(size)]
    for i in range(size):
        for j in (0, size - 1):
            pixels[j][i] = GREY
            pixels[i][j] = GREY
    return pixels


def arrow(direction, size=30):
    pixels = framed_square(size)
    # The triangle pointing up; the others are rotations of it.
    tip, left, right = (15.0, 6.0), (5.5, 23.5), (24.5, 23.5)
    for y in range(size):
        for x in range(size):
            # Map the pixel back into the "up" frame.
            u, v = x + 0.5, y + 0.5
            if direction == 'down':
                u, v = u, size - v
            elif direction == 'left':
                u, v = v, u
            elif direction == 'right':
                u, v = v, size - u
            if inside_triangle(u, v, tip, left, right):
                pixels[y][x] = BLUE
    return pixels


def zoom(plus, size=30):
    pixels = framed_square(size)
    for y in range(size):
        for x in range(size):
            horizontal = 6 <= x <= 23 and 13 <= y <= 16
            vertical = 13 <= x <= 16 and 6 <= y <= 23
            if horizontal or (plus and vertical):
                pixels[y][x] = RED
    return pixels


def globe_colour(nx, ny, light):
    """Colour of a point of the globe seen from the front: (nx, ny) on the
    unit disk, y downwards."""
    nz = math.sqrt(max(0.0, 1.0 - nx * nx - ny * ny))
    lon = math.degrees(math.atan2(nx, nz))
    lat = math.degrees(math.asin(max(-1.0, min(1.0, -ny))))
    shade = max(0.0, -0.45 * nx - 0.55 * ny + 0.70 * nz)
    grid = max(abs((lon + 180) % 30 - 15), abs((lat + 90) % 30 - 15)) > 13.8
    base = (110, 170, 255) if grid else (20, 70, 200)
    k = 0.30 + 0.70 * shade if light else 1.0
    return tuple(min(255, int(c * k + (60 * shade ** 8 if light else 0))) for c in base)


def about_picture(width=68, height=74):
    background = (255, 255, 255)
    pixels = [[background] * width for _ in range(height)]
    cx, cy, radius = 34.0, 45.0, 27.0
    # The globe, with a soft edge.
    for y in range(height):
        for x in range(width):
            dx, dy = (x + 0.5 - cx) / radius, (y + 0.5 - cy) / radius
            d = math.hypot(dx, dy)
            if d <= 1.0:
                pixels[y][x] = globe_colour(dx, dy, True)
            elif d <= 1.0 + 1.0 / radius:
                pixels[y][x] = (10, 40, 120)
    # Two pins stuck into its top: a grey needle and a green head each.
    for (foot, head) in (((27.0, 21.0), (20.0, 7.0)), ((41.0, 20.0), (49.0, 6.5))):
        steps = 60
        for i in range(steps + 1):
            t = i / steps
            x = foot[0] + (head[0] - foot[0]) * t
            y = foot[1] + (head[1] - foot[1]) * t
            for (ox, oy) in ((0, 0), (0.5, 0)):
                px, py = int(x + ox), int(y + oy)
                if 0 <= px < width and 0 <= py < height:
                    pixels[py][px] = (90, 90, 90)
        hr = 5.0
        for y in range(height):
            for x in range(width):
                dx, dy = (x + 0.5 - head[0]) / hr, (y + 0.5 - head[1]) / hr
                d = math.hypot(dx, dy)
                if d <= 1.0:
                    nz = math.sqrt(1.0 - d * d)
                    shade = max(0.0, -0.5 * dx - 0.5 * dy + 0.7 * nz)
                    g = int(80 + 175 * shade)
                    pixels[y][x] = (int(20 + 120 * shade ** 6), min(255, g), int(20 + 120 * shade ** 6))
                elif d <= 1.0 + 1.0 / hr:
                    pixels[y][x] = (0, 70, 0)
    return pixels


def icon_image(size):
    """The application icon: a blue globe with one green pin, on transparency."""
    pixels = [[None] * size for _ in range(size)]
    s = size / 32.0
    cx, cy, radius = 15.0 * s, 18.0 * s, 12.5 * s
    for y in range(size):
        for x in range(size):
            dx, dy = (x + 0.5 - cx) / radius, (y + 0.5 - cy) / radius
            d = math.hypot(dx, dy)
            if d <= 1.0:
                nz = math.sqrt(max(0.0, 1.0 - d * d))
                lon = math.degrees(math.atan2(dx, nz))
                lat = math.degrees(math.asin(max(-1.0, min(1.0, -dy))))
                on_grid = max(abs((lon + 180) % 45 - 22.5), abs((lat + 90) % 45 - 22.5)) > 20.5
                if size >= 32 and on_grid:
                    pixels[y][x] = 14  # cyan grid lines
                else:
                    pixels[y][x] = BLUE if (-dx - dy) > -0.6 else NAVY
            elif d <= 1.0 + 1.2 / radius:
                pixels[y][x] = NAVY
    # The pin: needle from the globe's top right up to a green head.
    foot, head = (19.0 * s, 8.0 * s), (25.0 * s, 3.5 * s)
    for i in range(41):
        t = i / 40
        px = int(foot[0] + (head[0] - foot[0]) * t)
        py = int(foot[1] + (head[1] - foot[1]) * t)
        if 0 <= px < size and 0 <= py < size:
            pixels[py][px] = GREY
    hr = 3.2 * s
    for y in range(size):
        for x in range(size):
            d = math.hypot(x + 0.5 - head[0], y + 0.5 - head[1])
            if d <= hr:
                pixels[y][x] = GREEN if d < hr * 0.55 else DARK_GREEN
    return pixels


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: make_images.py <output folder>')
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    files = {
        'vexlor_up.bmp': bmp_4bit(arrow('up')),
        'vexlor_down.bmp': bmp_4bit(arrow('down')),
        'vexlor_left.bmp': bmp_4bit(arrow('left')),
        'vexlor_right.bmp': bmp_4bit(arrow('right')),
        'vexlor_zoom_in.bmp': bmp_4bit(zoom(True)),
        'vexlor_zoom_out.bmp': bmp_4bit(zoom(False)),
        'vexlor_about.bmp': bmp_24bit(about_picture()),
        'vexlor.ico': ico_4bit([icon_image(32), icon_image(16)]),
    }
    for name, data in files.items():
        path = os.path.join(out, name)
        # Unchanged files keep their time stamp, so the resources are not rebuilt.
        try:
            with open(path, 'rb') as f:
                if f.read() == data:
                    continue
        except OSError:
            pass
        with open(path, 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
