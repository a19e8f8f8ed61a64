#!/usr/bin/env python3
"""Test tile server: slippy-map PNG tiles on 127.0.0.1, with misbehaviour on request.

Tiles
    GET /<z>/<x>/<y>.png           a 256x256 8-bit palette PNG whose content depends only on
                                   z/x/y (its numbers are drawn in), generated and cached
    GET /reference/<z>/<x>/<y>.png the same bytes, not logged: for tests that compare files

Connections are kept alive (HTTP/1.1, every answer has a Content-Length) unless a
misbehaviour ends them or the client asks to close; the answers that end their connection
say "Connection: close".

Misbehaviour is chosen by path segments in front of the tile path, so that a server base URL
like http://127.0.0.1:PORT/html/ makes every tile request misbehave. Segments combine from
left to right (/redirect/pause/1/200/html/ is a redirect to an HTML page whose first byte
arrives alone):

    /html/                an HTML page beginning "<!DOCTYPE html>" with status 200
    /html-ws/             the same page after blank space ("\r\n \t")
    /html-bom/            the same page after a UTF-8 byte-order mark
    /tag/                 an nginx-style error page beginning "<html>" with status 200
    /text/                status 200, a plain-text body
    /jpeg/                status 200, a body in JPEG framing (SOI, a JFIF APP0 segment, EOI)
                          under Content-Type image/png
    /as/<kind>/           the tile in another format, under Content-Type image/png: jpeg
                          (quality 85), jpeg-progressive, webp (lossy), webp-lossless,
                          webp-alpha, or png (the usual tile), made by cjpeg and cwebp
    /overlay/<kind>/      in place of the tile, an overlay's RGBA PNG of the same size and
                          tile: lines (a band of every alpha 0-255 across it, an opaque
                          diagonal and a cross of alpha 96, colours by z/x/y), dots (other
                          colours and alphas in a grid of squares) or clear (alpha 0
                          everywhere, colours that are not zero); see overlay_tile()
    /damage/<how>/        the tile (in its format) damaged: cut to half, flip (a bit of its
                          byte 4), marker (its first marker or chunk name spoiled), zero
                          (empty); see damaged()
    /gzip/                the tile gzip-compressed, with "Content-Encoding: gzip"
    /status/<code>/       HTTP status <code>, a plain-text body that does not begin "<!"
    /empty/               status 200 with an empty body
    /big/<n>/             status 200, the tile's bytes repeated to a body of <n> bytes
    /padded/<n>/          status 200, the tile as a valid PNG of exactly <n> bytes: an
                          ancillary chunk before IEND fills it up (n >= the tile + 12)
    /zoom-size/<n>/       status 200, the tile as a valid PNG of zoom_sized_length(n, tile) bytes:
                          about <n> times (z + 1), each tile within 20 % of that by its numbers
                          (never less than the tile itself and its filler chunk)
    /announce/<n>/        "Content-Length: <n>", then the tile, then the connection ends
    /redirect-scheme/<s>/ 302 to "<s>://127.0.0.1/" and the rest of the path (ftp, file, ...)
    /redirect-host/<h>/   302 to "http://<h>:<this server's port>/" and the path without these
                          two segments: another host by name (localhost) on the same server
    /endless/             status 200, no Content-Length: the PNG signature, then zeros until
                          the client hangs up
    /cut/<n>/             Content-Length of the whole body, only <n> bytes, then a reset
    /reset/               reads the request and resets the connection without a byte of answer
    /reset-but-rows/<n>/  /reset/ for every tile but those whose row y is a multiple of <n>
    /stall/<seconds>/     nothing at all for <seconds>, then the normal answer
    /silent/              reads the request and never answers; holds the connection until
                          the client hangs up (or an hour has passed)
    /slow/<bytes/s>/      the body trickles at about that rate
    /drip/<ms>/           the whole answer, from the status line on, one byte every <ms>
    /drip-body/<ms>/      the headers at once, then the body one byte every <ms>
    /pause/<n>/<ms>/      the first <n> body bytes, a pause of <ms> milliseconds, then the rest
    /redirect/            302 to the same path without this segment
    /loop/                302 to the very same path: a redirect loop
    /cookie/              the answer also sets a cookie "vexlor-test=1" for the whole server
    /retry-after/<s>/     429 with "Retry-After: <s>" (seconds) for the first request of this
                          exact path; later requests of the path are answered normally
    /retry-after-date/<s>/  the same with Retry-After as an HTTP date <s> seconds ahead
    /unavailable/<s>/     503 for the first request of this exact path, with "Retry-After:
                          <s>" unless <s> is 0; later requests are answered normally
    /first/<n>/           the segments after it apply to the first <n> requests of this exact
                          path only; later ones are answered as if they were absent (so that
                          /first/2/cut/100/ fails twice, then succeeds; it also sets how many
                          times /retry-after/ and /unavailable/ answer)
    /except/<z>/<x>/<y>/  the segments after it apply to every tile but z/x/y, which is
                          answered as if they were absent (a dialog's Calculate fetches the
                          center tile before a run: /except/<its numbers>/drip/1000/ lets
                          the run meet the drip)
    /only/<z>/<x>/<y>/    the segments after it apply to tile z/x/y only; every other tile
                          is answered as if they were absent
    /faulty/<pct>/<seed>/ about <pct> percent of the tiles get a cut, a stall or a 503;
                          which ones depends only on the seed and the rest of the path
    /validators/          the tile with "ETag: <hash of its bytes>" and "Last-Modified"; a
                          request whose If-None-Match names that tag (or "*"), or, without
                          If-None-Match, whose If-Modified-Since is not before it, gets
                          304 Not Modified with the ETag and no body
    /last-modified/       the same with Last-Modified only (no ETag)
    /etag-bytes/          /validators/ with an ETag that holds bytes 0x80-0xFF that are no
                          UTF-8 (etag_of(body, raw=True)); If-None-Match must name it byte for
                          byte (the log shows each byte as one Latin-1 character)
    /changed/<pct>/<seed>/  about <pct> percent of the tiles (by seed and tile) come in a
                          second version: another valid PNG (a private chunk added), with its
                          own ETag and a later Last-Modified. changed_tile() tells which
    /max-age/<n>/         "Cache-Control: max-age=<n>" instead of the usual max-age=86400
    /expires/<s>/         no Cache-Control; "Expires:" <s> seconds after the Date sent
    /mix/<pct>/<seed>/    about <pct> percent of the tiles get one of the faults of
                          MIX_TRANSIENT (on the first request of the path only, so that a
                          retry succeeds) or MIX_PERMANENT (on every request); mix_fault()
                          tells which, by the seed and the rest of the path

"This exact path" counts requests of the whole path, segments and tile, as the server saw
it, for the life of the server: give each test its own tile numbers.

The same fault injection applies to every request with --faulty PCT --seed S.

Each request is logged to --log as one line "<path>\t<User-Agent>\t<Cookie>\t<headers>",
flushed at once (empty fields for headers the request did not send; <headers> is every
header of the request as one JSON object, names as sent).
--conn-log receives one line per connection event, flushed at once, where <port> is the
client's port of that TCP connection:
    CONNECT <port>          a connection was accepted
    REQUEST <port> <path>   a request came over it
    CLOSE <port>            the server is done with it
    REFUSED <port>          it was closed at once (a reset), being over --max-connections
--max-connections N refuses every connection beyond N open at the same time.
--port 0 picks a free port; --port-file receives it once the server listens.
--detach starts the server in the background and returns once it listens (for CTest
fixtures); --stop ends the one whose pid is in --pid-file.
"""

import argparse
import email.utils
import functools
import gzip
import hashlib
import json
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TILE_SIZE = 256
FAULT_STALL_SECONDS = 120
SILENT_SECONDS = 3600
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# 3x5 digits and the slash, one string of 15 bits per glyph, rows top to bottom.
GLYPHS = {
    "0": "111101101101111", "1": "010110010010111", "2": "111001111100111",
    "3": "111001111001111", "4": "101101111001001", "5": "111100111001111",
    "6": "111100111101111", "7": "111001001001001", "8": "111101111101111",
    "9": "111101111001111", "/": "001001010100100", "-": "000000111000000",
}


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def zoom_sized_length(n, tile):
    """The length of tile (z, x, y) under /zoom-size/<n>/: n * (z + 1), times a factor of
    0.8 to 1.2 that depends only on the tile's numbers."""
    z, x, y = tile
    factor = 0.8 + 0.4 * random.Random(f"zoom-size:{z}/{x}/{y}").random()
    return max(len(make_tile(z, x, y)) + 12, int(n * (z + 1) * factor))


def padded_tile(tile, size):
    """The tile with a private ancillary chunk before IEND, so that the whole is a valid
    PNG of exactly size bytes."""
    fill = size - len(tile) - 12
    if fill < 0:
        raise ValueError("too small to pad")
    iend = len(tile) - 12
    return tile[:iend] + _chunk(b"vxPd", bytes(fill)) + tile[iend:]


@functools.lru_cache(maxsize=4096)
def tile_pixels(z, x, y):
    """The palette (4 RGB triples) and the rows of palette indices of tile z/x/y."""
    seed = hashlib.sha256(f"{z}/{x}/{y}".encode()).digest()
    background = bytes(128 + b // 2 for b in seed[0:3])
    palette = background + b"\x40\x40\x40" + b"\x00\x00\x00" + bytes(seed[3:6])
    pixels = [bytearray(TILE_SIZE) for _ in range(TILE_SIZE)]
    # A frame (index 1) and a diagonal of colour 3, so that tiles differ across the image.
    for i in range(TILE_SIZE):
        pixels[0][i] = pixels[TILE_SIZE - 1][i] = pixels[i][0] = pixels[i][TILE_SIZE - 1] = 1
        pixels[i][(i + seed[6]) % TILE_SIZE] = 3
    # The tile's numbers in 3x5 glyphs scaled by 6, index 2.
    text = f"{z}/{x}/{y}"
    scale = 6
    left = max(4, (TILE_SIZE - len(text) * 4 * scale) // 2)
    top = (TILE_SIZE - 5 * scale) // 2
    for n, ch in enumerate(text):
        glyph = GLYPHS.get(ch)
        if glyph is None:
            continue
        for row in range(5):
            for col in range(3):
                if glyph[row * 3 + col] != "1":
                    continue
                for dy in range(scale):
                    for dx in range(scale):
                        px = left + (n * 4 + col) * scale + dx
                        py = top + row * scale + dy
                        if 0 <= px < TILE_SIZE and 0 <= py < TILE_SIZE:
                            pixels[py][px] = 2
    return palette, [bytes(r) for r in pixels]


@functools.lru_cache(maxsize=4096)
def make_tile(z, x, y):
    """The PNG bytes of tile z/x/y: deterministic for the same numbers."""
    palette, pixels = tile_pixels(z, x, y)
    raw = b"".join(b"\x00" + r for r in pixels)
    ihdr = struct.pack(">IIBBBBB", TILE_SIZE, TILE_SIZE, 8, 3, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) + _chunk(b"PLTE", palette)
            + _chunk(b"IDAT", zlib.compress(raw, 9)) + _chunk(b"IEND", b""))


# The encoders of /as/<kind>/ (libjpeg-turbo-progs' cjpeg, webp's cwebp), reading
# the tile's pixels as PPM, or as PAM with an alpha channel.
ENCODINGS = {
    "jpeg": (["cjpeg", "-quality", "85"], False),
    "jpeg-progressive": (["cjpeg", "-quality", "85", "-progressive"], False),
    "webp": (["cwebp", "-quiet", "-q", "80", "-o", "-", "--", "-"], False),
    "webp-lossless": (["cwebp", "-quiet", "-lossless", "-o", "-", "--", "-"], False),
    "webp-alpha": (["cwebp", "-quiet", "-q", "80", "-o", "-", "--", "-"], True),
}


OVERLAYS = ("lines", "dots", "clear")


def overlay_pixels(kind, z, x, y):
    """The RGBA bytes (rows top to bottom) of the overlay tile of kind at z/x/y."""
    seed = hashlib.sha256(f"overlay/{kind}/{z}/{x}/{y}".encode()).digest()
    rgba = bytearray(TILE_SIZE * TILE_SIZE * 4)
    for py in range(TILE_SIZE):
        for px in range(TILE_SIZE):
            at = (py * TILE_SIZE + px) * 4
            if kind == "clear":
                pixel = (seed[0], seed[1], seed[2], 0)
            elif kind == "lines":
                if px == py:
                    pixel = (seed[0], seed[1], 40, 255)
                elif 100 <= py < 116:
                    pixel = (255 - px, seed[2], px, px)  # every alpha once a row
                elif px % 64 == 7 or py % 64 == 7:
                    pixel = (seed[3], 200, seed[4], 96)
                else:
                    pixel = (seed[5], seed[6], seed[7], 0)
            else:  # dots
                on = (px // 8 + py // 8) % 3 == 0
                pixel = (seed[8], 255 - px, py, 30 + (px * py) % 200) if on else (0, 0, 0, 0)
            rgba[at:at + 4] = bytes(pixel)
    return bytes(rgba)


@functools.lru_cache(maxsize=1024)
def overlay_tile(kind, z, x, y):
    """The overlay of kind at z/x/y as an 8-bit RGBA PNG."""
    rgba = overlay_pixels(kind, z, x, y)
    row = TILE_SIZE * 4
    raw = b"".join(b"\x00" + rgba[r * row:(r + 1) * row] for r in range(TILE_SIZE))
    ihdr = struct.pack(">IIBBBBB", TILE_SIZE, TILE_SIZE, 8, 6, 0, 0, 0)
    return (PNG_SIGNATURE + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", zlib.compress(raw, 6))
            + _chunk(b"IEND", b""))


@functools.lru_cache(maxsize=4096)
def encoded_tile(kind, z, x, y):
    """Tile z/x/y as an image of kind (ENCODINGS, or "overlay-<kind>" of OVERLAYS), made by
    the encoder; the same bytes for the same numbers."""
    if kind == "png":
        return make_tile(z, x, y)
    if kind.startswith("overlay-"):
        return overlay_tile(kind[len("overlay-"):], z, x, y)
    command, alpha = ENCODINGS[kind]
    palette, pixels = tile_pixels(z, x, y)
    colours = [palette[i * 3:i * 3 + 3] for i in range(4)]
    if alpha:
        # Opaque but for a see-through band, so that the alpha plane is no constant.
        rows = [b"".join(colours[i] + (b"\x40" if 96 <= n < 160 else b"\xff") for i in r)
                for n, r in enumerate(pixels)]
        head = (f"P7\nWIDTH {TILE_SIZE}\nHEIGHT {TILE_SIZE}\nDEPTH 4\nMAXVAL 255\n"
                f"TUPLTYPE RGB_ALPHA\nENDHDR\n").encode()
    else:
        rows = [b"".join(colours[i] for i in r) for r in pixels]
        head = f"P6\n{TILE_SIZE} {TILE_SIZE}\n255\n".encode()
    return subprocess.run(command, input=head + b"".join(rows), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=True).stdout


def damaged(body, how):
    """The body damaged as /damage/<how>/ says, the same way for every format:
    cut      its first half (and a Content-Length of that half);
    flip     a bit of byte 4 flipped (a PNG's first chunk length, a JPEG's first segment
             length, a WebP's RIFF size);
    marker   the first marker or chunk name after the signature spoiled (a JPEG's
             FF E0 made FF 00, a PNG's IHDR or a WebP's first chunk renamed);
    zero     nothing at all."""
    if how == "cut":
        return body[:len(body) // 2]
    if how == "flip":
        return body[:4] + bytes([body[4] ^ 0x10]) + body[5:]
    if how == "marker":
        at = 3 if body[:2] == b"\xff\xd8" else 12
        return body[:at] + (b"\x00" if at == 3 else b"X") + body[at + 1:]
    if how == "zero":
        return b""
    raise ValueError("unknown damage")


def served_tile(plan, tile):
    """The body of the tile as the plan makes it: encoded, then damaged."""
    body = encoded_tile(plan.encoding, *tile)
    return damaged(body, plan.damage) if plan.damage else body


HTML_PAGE = (b"<!DOCTYPE html>\n<html><head><title>No tile</title></head>"
             b"<body><p>This server has no tile here.</p></body></html>\n")
TAG_PAGE = (b"<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
            b"<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
            b"</body>\r\n</html>\r\n")
TEXT_BODY = b"This is not a tile.\n"
# JPEG framing only: start of image, a JFIF APP0 segment (1x1 pixel aspect), end of image.
JPEG_BODY = (b"\xff\xd8" + b"\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
             + b"\xff\xd9")


class Plan:
    """What one request gets: a body and the way it is delivered."""

    def __init__(self):
        self.status = 200
        self.body = None            # None: the tile of the remaining path
        self.content_type = "image/png"
        self.cut_after = None
        self.stall = 0.0
        self.rate = None
        self.pause = None           # (bytes, seconds)
        self.redirect_to = None
        self.redirect_host = None   # redirect_to is on this host, at this server's port
        self.big = None             # body length: the tile repeated
        self.padded = None          # body length: the tile padded with an ancillary chunk
        self.zoom_size = None       # /zoom-size/<n>/: padded to zoom_sized_length(n, tile)
        self.announce = None        # Content-Length sent, whatever the body
        self.set_cookie = False
        self.endless = False
        self.silent = False
        self.reset_at_once = False
        self.answered_rows = None   # /reset-but-rows/: the rows that get their tile
        self.drip = None            # (seconds per byte, whole answer or body only)
        self.content_encoding = None
        self.retry_after = None     # value of a Retry-After header
        self.validators = None      # None, "etag" (ETag and Last-Modified) or "last-modified"
        self.raw_etag = False       # the ETag holds bytes that are no UTF-8
        self.changed = None         # (pct, seed): the second version of some tiles
        self.cache_control = "max-age=86400"
        self.expires_in = None      # seconds: an Expires header instead of Cache-Control
        self.encoding = "png"       # /as/<kind>/: the tile in another format (ENCODINGS)
        self.damage = None          # /damage/<how>/ (damaged())

    def copy(self):
        other = Plan()
        other.__dict__.update(self.__dict__)
        return other


def parse(path, faulty=None, count=1):
    """Reads the misbehaviour segments; count is the number of this request of the path.

    Returns (plan, tile or None, fault setting, remaining segments)."""
    plan = Plan()
    mix = None
    segments = [p for p in path.split("?")[0].split("/") if p != ""]
    i = 0
    # (how many requests, plan before) of a /first/ segment, or of the first answer
    # that applies only once.
    first = None
    # (tile, plan before) of an /except/ segment, and of an /only/ one.
    spared = None
    chosen = None

    def once(limit=1):
        nonlocal first
        if first is None:
            first = (limit, plan.copy())

    def take(count):
        nonlocal i
        values = segments[i + 1:i + 1 + count]
        if len(values) != count:
            raise ValueError("missing argument")
        i += 1 + count
        return values

    while i < len(segments):
        word = segments[i]
        if word == "html":
            take(0)
            plan.body, plan.content_type = HTML_PAGE, "text/html"
        elif word == "html-ws":
            take(0)
            plan.body, plan.content_type = b"\r\n \t" + HTML_PAGE, "text/html"
        elif word == "html-bom":
            take(0)
            plan.body, plan.content_type = b"\xef\xbb\xbf" + HTML_PAGE, "text/html"
        elif word == "text":
            take(0)
            plan.body, plan.content_type = TEXT_BODY, "text/plain"
        elif word == "jpeg":
            take(0)
            plan.body = JPEG_BODY
        elif word == "as":
            (kind,) = take(1)
            if kind != "png" and kind not in ENCODINGS:
                raise ValueError("unknown encoding")
            plan.encoding = kind
            plan.content_type = "image/png"  # whatever it is: a server may say so
        elif word == "overlay":
            (kind,) = take(1)
            if kind not in OVERLAYS:
                raise ValueError("unknown overlay")
            plan.encoding = "overlay-" + kind
        elif word == "damage":
            (how,) = take(1)
            if how not in ("cut", "flip", "marker", "zero"):
                raise ValueError("unknown damage")
            plan.damage = how
        elif word == "gzip":
            take(0)
            plan.content_encoding = "gzip"
        elif word == "endless":
            take(0)
            plan.endless = True
        elif word == "silent":
            take(0)
            plan.silent = True
        elif word == "reset":
            take(0)
            plan.reset_at_once = True
        elif word == "reset-but-rows":
            (n,) = take(1)
            plan.answered_rows = int(n)
        elif word in ("drip", "drip-body"):
            (ms,) = take(1)
            plan.drip = (max(0.0, int(ms) / 1000.0), word == "drip")
        elif word == "loop":
            if plan.redirect_to is None:
                plan.redirect_to = path.split("?")[0]
            take(0)
        elif word in ("retry-after", "retry-after-date"):
            (seconds,) = take(1)
            once()
            plan.status = 429
            plan.body = b"Error 429: too many requests\n"
            plan.content_type = "text/plain"
            if word == "retry-after":
                plan.retry_after = str(int(seconds))
            else:
                plan.retry_after = email.utils.formatdate(time.time() + int(seconds), usegmt=True)
        elif word == "unavailable":
            (seconds,) = take(1)
            once()
            plan.status = 503
            plan.body = b"Error 503: try again later\n"
            plan.content_type = "text/plain"
            plan.retry_after = str(int(seconds)) if int(seconds) > 0 else None
        elif word == "first":
            (n,) = take(1)
            once(int(n))
        elif word == "except":
            z, x, y = take(3)
            if spared is None:
                spared = ((int(z), int(x), int(y)), plan.copy())
        elif word == "only":
            z, x, y = take(3)
            if chosen is None:
                chosen = ((int(z), int(x), int(y)), plan.copy())
        elif word == "tag":
            take(0)
            plan.body, plan.content_type = TAG_PAGE, "text/html"
        elif word == "status":
            (code,) = take(1)
            plan.status = int(code)
            plan.body = f"Error {plan.status}: no tile here\n".encode()
            plan.content_type = "text/plain"
        elif word == "empty":
            take(0)
            plan.body = b""
        elif word == "big":
            (n,) = take(1)
            plan.big = int(n)
        elif word == "zoom-size":
            (n,) = take(1)
            plan.zoom_size = int(n)
        elif word == "padded":
            (n,) = take(1)
            plan.padded = int(n)
        elif word == "announce":
            (n,) = take(1)
            plan.announce = int(n)
        elif word == "redirect-host":
            (host,) = take(1)
            if plan.redirect_to is None:
                plan.redirect_host = host
                plan.redirect_to = "/" + "/".join(segments[:i - 2] + segments[i:])
        elif word == "redirect-scheme":
            (scheme,) = take(1)
            if plan.redirect_to is None:
                plan.redirect_to = f"{scheme}://127.0.0.1/" + "/".join(segments[i:])
        elif word == "cut":
            (n,) = take(1)
            plan.cut_after = int(n)
        elif word == "stall":
            (s,) = take(1)
            plan.stall = float(s)
        elif word == "slow":
            (r,) = take(1)
            plan.rate = max(1.0, float(r))
        elif word == "pause":
            n, ms = take(2)
            plan.pause = (int(n), int(ms) / 1000.0)
        elif word == "redirect":
            if plan.redirect_to is None:
                plan.redirect_to = "/" + "/".join(segments[:i] + segments[i + 1:])
            take(0)
        elif word == "cookie":
            take(0)
            plan.set_cookie = True
        elif word == "validators":
            take(0)
            plan.validators = "etag"
        elif word == "last-modified":
            take(0)
            plan.validators = "last-modified"
        elif word == "etag-bytes":
            take(0)
            plan.validators = "etag"
            plan.raw_etag = True
        elif word == "changed":
            pct, seed = take(2)
            plan.changed = (float(pct), seed)
        elif word == "max-age":
            (n,) = take(1)
            plan.cache_control = f"max-age={int(n)}"
        elif word == "expires":
            (n,) = take(1)
            plan.cache_control = None
            plan.expires_in = int(n)
        elif word == "mix":
            pct, seed = take(2)
            mix = (float(pct), seed)
        elif word == "faulty":
            pct, seed = take(2)
            faulty = (float(pct), seed)
        else:
            break
    rest = segments[i:]
    tile = None
    if len(rest) == 3 and rest[2].endswith(".png"):
        try:
            tile = (int(rest[0]), int(rest[1]), int(rest[2][:-4]))
        except ValueError:
            tile = None
    if plan.zoom_size is not None and tile is not None:
        plan.padded = zoom_sized_length(plan.zoom_size, tile)
    if plan.answered_rows and (tile is None or tile[2] % plan.answered_rows != 0):
        plan.reset_at_once = True
    if spared is not None and tile == spared[0]:
        plan = spared[1]
    if chosen is not None and tile != chosen[0]:
        plan = chosen[1]
    if first is not None and count > first[0]:
        plan = first[1]
    if mix is not None:
        apply_mix(plan, mix, rest, tile, count)
    return plan, tile, faulty, rest


# When the tiles were made, as Last-Modified says: the first version, then the second.
FIRST_VERSION_TIME = 1767225600   # 2026-01-01 00:00:00 GMT
SECOND_VERSION_TIME = 1781222400  # 2026-06-12 00:00:00 GMT


def changed_tile(pct, seed, tile):
    """True when tile (z, x, y) comes in its second version under /changed/<pct>/<seed>/."""
    return random.Random(f"changed:{seed}:{tile[0]}/{tile[1]}/{tile[2]}").random() * 100.0 < pct


def second_version(tile_bytes):
    """Another valid PNG of the same tile: a private chunk before IEND."""
    return padded_tile(tile_bytes, len(tile_bytes) + 12 + 16)


# Bytes an opaque ETag may hold (obs-text) that are no UTF-8: a lone continuation
# byte, a lead byte before an ASCII one, and 0xFF.
RAW_ETAG_BYTES = "\x80\xc3(\xff"


def etag_of(body, raw=False):
    """The ETag of a body; with raw, one holding RAW_ETAG_BYTES, as a Latin-1 string (one
    character a byte, as http.server reads headers and as the answer is encoded)."""
    tag = hashlib.sha256(body).hexdigest()[:20]
    return '"' + (RAW_ETAG_BYTES + tag if raw else tag) + '"'


def apply_fault(plan, faulty, rest):
    """Turns about pct percent of the tiles into a cut, a stall or a 503, by seed."""
    pct, seed = faulty
    rng = random.Random(f"{seed}:{'/'.join(rest)}")
    if rng.random() * 100.0 >= pct:
        return
    kind = rng.choice(("cut", "stall", "status"))
    if kind == "cut":
        plan.cut_after = rng.randrange(0, 400)
    elif kind == "stall":
        plan.stall = FAULT_STALL_SECONDS
    else:
        plan.status = 503
        plan.body = b"Error 503: try again later\n"
        plan.content_type = "text/plain"


# --- The fault mix -----------------------------------------------------------------
# Faults a polite, retrying client must survive, spread over the tiles of a path by seed,
# for the console program's tests (tests/cli): what a retry cures comes on the first request
# of a path only; what no retry cures comes on every request.
MIX_TRANSIENT = ("429", "503", "cut", "reset", "drip")
MIX_PERMANENT = ("html", "404", "text", "broken-png")


def mix_fault(pct, seed, rest):
    """The fault of the tile path rest (its segments) under /mix/<pct>/<seed>/, or None."""
    rng = random.Random(f"mix:{seed}:{'/'.join(rest)}")
    if rng.random() * 100.0 >= pct:
        return None
    return rng.choice(MIX_TRANSIENT + MIX_PERMANENT)


def apply_mix(plan, mix, rest, tile, count):
    fault = mix_fault(mix[0], mix[1], rest)
    if fault is None or (fault in MIX_TRANSIENT and count > 1):
        return
    if fault == "429":
        plan.status, plan.body, plan.content_type = 429, b"Error 429: too many requests\n", "text/plain"
        plan.retry_after = "1"
    elif fault == "503":
        plan.status, plan.body, plan.content_type = 503, b"Error 503: try again later\n", "text/plain"
    elif fault == "cut":
        plan.cut_after = 1 + random.Random(f"cut:{mix[1]}:{'/'.join(rest)}").randrange(0, 900)
    elif fault == "reset":
        plan.reset_at_once = True  # the request read, then a reset without any answer
    elif fault == "drip":
        plan.drip = (1.0, False)  # the body at one byte a second
    elif fault == "html":
        plan.body, plan.content_type = HTML_PAGE, "text/html"
    elif fault == "404":
        plan.status, plan.body, plan.content_type = 404, b"Error 404: no tile here\n", "text/plain"
    elif fault == "text":
        plan.body, plan.content_type = TEXT_BODY, "text/plain"
    elif fault == "broken-png" and tile is not None:
        # A tile damaged on the server's disk: one byte of its image data changed.
        body = bytearray(make_tile(*tile))
        body[len(body) // 2] ^= 0x20
        plan.body = bytes(body)


class Handler(BaseHTTPRequestHandler):
    server_version = "VexlorTileServer/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def not_modified(self, plan, body, modified):
        """Answers 304 when the request's conditions say the client has this version."""
        tag = etag_of(body, plan.raw_etag) if plan.validators == "etag" else None
        asked = self.headers.get("If-None-Match")
        if asked is not None:
            names = [t.strip() for t in asked.split(",")]
            same = tag is not None and (tag in names or "W/" + tag in names or "*" in names)
        else:
            since = self.headers.get("If-Modified-Since")
            try:
                same = since is not None and email.utils.parsedate_to_datetime(since).timestamp() >= modified
            except (TypeError, ValueError):
                same = False
        if not same:
            return False
        self.send_response(304)
        if tag is not None:
            self.send_header("ETag", tag)
        if plan.cache_control is not None:
            self.send_header("Cache-Control", plan.cache_control)
        self.end_headers()
        return True

    def do_GET(self):
        server = self.server
        path = self.path
        if path.startswith("/reference/"):
            self.reference(path[len("/reference"):])
            return
        server.log(path, self.headers.get("User-Agent", ""), self.headers.get("Cookie", ""),
                   json.dumps({name: value for name, value in self.headers.items()}, sort_keys=True))
        server.log_connection(f"REQUEST {self.client_address[1]} {path}")
        server.touch()
        try:
            plan, tile, faulty, rest = parse(path, server.faulty, server.count(path))
        except ValueError:
            self.send_plain(400, b"Error 400: bad misbehaviour segment\n")
            return
        if faulty is not None and plan.redirect_to is None:
            apply_fault(plan, faulty, rest)
        if plan.stall > 0:
            time.sleep(plan.stall)
        if plan.silent:
            self.hold_silently()
            return
        if plan.reset_at_once:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if plan.redirect_to is not None:
            self.send_response(302)
            location = plan.redirect_to
            if plan.redirect_host is not None:
                location = f"http://{plan.redirect_host}:{server.server_address[1]}{location}"
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if plan.endless:
            self.send_endless()
            return
        body = plan.body
        if body is None:
            if tile is None:
                self.send_plain(404, b"Error 404: not a tile path\n")
                return
            body = served_tile(plan, tile)
            if plan.big is not None:
                body = (body * (plan.big // len(body) + 1))[:plan.big]
            if plan.padded is not None:
                body = padded_tile(body, plan.padded)
            modified = FIRST_VERSION_TIME
            if plan.changed is not None and changed_tile(plan.changed[0], plan.changed[1], tile):
                body = second_version(body)
                modified = SECOND_VERSION_TIME
            if plan.content_encoding == "gzip":
                body = gzip.compress(body)
            if plan.validators is not None and self.not_modified(plan, body, modified):
                return
        ends = plan.cut_after is not None or plan.drip is not None or plan.announce is not None
        # The answer is built as bytes first, so that a drip can send it byte by byte.
        head = [f"HTTP/1.1 {plan.status} {self.responses.get(plan.status, ('',))[0]}\r\n",
                f"Server: {self.version_string()}\r\n",
                f"Date: {self.date_time_string()}\r\n",
                f"Content-Type: {plan.content_type}\r\n",
                f"Content-Length: {len(body) if plan.announce is None else plan.announce}\r\n"]
        if plan.cache_control is not None:
            head.append(f"Cache-Control: {plan.cache_control}\r\n")
        if plan.expires_in is not None:
            head.append(f"Expires: {email.utils.formatdate(time.time() + plan.expires_in, usegmt=True)}\r\n")
        if plan.validators is not None and plan.body is None:
            head.append(f"Last-Modified: {email.utils.formatdate(modified, usegmt=True)}\r\n")
            if plan.validators == "etag":
                head.append(f"ETag: {etag_of(body, plan.raw_etag)}\r\n")
        if plan.content_encoding is not None:
            head.append(f"Content-Encoding: {plan.content_encoding}\r\n")
        if plan.retry_after is not None:
            head.append(f"Retry-After: {plan.retry_after}\r\n")
        if plan.set_cookie:
            head.append("Set-Cookie: vexlor-test=1; Path=/\r\n")
        if ends or self.close_connection:
            head.append("Connection: close\r\n")
            self.close_connection = True
        head.append("\r\n")
        head = "".join(head).encode("latin-1")
        if plan.drip is not None:
            interval, whole = plan.drip
            if not whole:
                self.wfile.write(head)
                self.wfile.flush()
                head = b""
            answer = head + body
            for i in range(len(answer)):
                self.wfile.write(answer[i:i + 1])
                self.wfile.flush()
                time.sleep(interval)
            return
        self.wfile.write(head)
        self.wfile.flush()
        if plan.cut_after is not None and plan.cut_after < len(body):
            self.send_body(body[:plan.cut_after], plan)
            self.reset()
            return
        self.send_body(body, plan)
        if plan.announce is not None:
            self.reset()

    def send_endless(self):
        self.close_connection = True
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n")
        self.wfile.write(PNG_SIGNATURE)
        zeros = bytes(65536)
        # Until the client hangs up: the write then fails.
        while True:
            self.wfile.write(zeros)

    def hold_silently(self):
        self.close_connection = True
        deadline = time.monotonic() + SILENT_SECONDS
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 1.0)
            if readable and not self.connection.recv(65536):
                return

    def send_body(self, body, plan):
        start = 0
        if plan.pause is not None:
            first = min(plan.pause[0], len(body))
            self.wfile.write(body[:first])
            self.wfile.flush()
            time.sleep(plan.pause[1])
            start = first
        if plan.rate is None:
            self.wfile.write(body[start:])
            self.wfile.flush()
            return
        # About ten slices a second at the given rate.
        step = max(1, int(plan.rate / 10))
        for i in range(start, len(body), step):
            self.wfile.write(body[i:i + step])
            self.wfile.flush()
            time.sleep(step / plan.rate)

    def reset(self):
        # Give the client a moment to take what was sent, then abort with a reset: a reset
        # is a broken transfer on every client, a plain close may look like an end.
        time.sleep(0.3)
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def send_plain(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def reference(self, path):
        plan, tile, _, _ = parse(path)
        if tile is None:
            self.send_plain(404, b"Error 404: not a tile path\n")
            return
        body = served_tile(plan, tile)
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)


# Each answer leaves in more than one write (the head, then the body). With Nagle's
# algorithm the second write waits for the client's acknowledgement of the first, which a
# client delays by some 40 ms: on a kept-alive connection that is every answer. Send at once.
Handler.disable_nagle_algorithm = True


class TileServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, log_path, faulty, conn_log_path=None, max_connections=0):
        super().__init__(address, Handler)
        self.faulty = faulty
        self.lock = threading.Lock()
        self.log_file = open(log_path, "a", encoding="utf-8") if log_path else None
        self.conn_log_file = open(conn_log_path, "a", encoding="utf-8") if conn_log_path else None
        self.max_connections = max_connections
        self.open_connections = 0
        self.path_counts = {}
        self.peer_ports = {}
        self.last_request = time.monotonic()

    def log(self, path, agent, cookie, headers="{}"):
        if self.log_file is None:
            return
        with self.lock:
            self.log_file.write(f"{path}\t{agent}\t{cookie}\t{headers}\n")
            self.log_file.flush()

    def log_connection(self, line):
        if self.conn_log_file is None:
            return
        with self.lock:
            self.conn_log_file.write(line + "\n")
            self.conn_log_file.flush()

    def count(self, path):
        """How many requests of this exact path have come, this one included."""
        with self.lock:
            n = self.path_counts.get(path, 0) + 1
            self.path_counts[path] = n
            return n

    def process_request(self, request, client_address):
        port = client_address[1]
        with self.lock:
            refuse = self.max_connections > 0 and self.open_connections >= self.max_connections
            if not refuse:
                self.open_connections += 1
        if refuse:
            self.log_connection(f"REFUSED {port}")
            try:
                request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            request.close()
            return
        with self.lock:
            self.peer_ports[id(request)] = port
        self.log_connection(f"CONNECT {port}")
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        super().shutdown_request(request)
        with self.lock:
            self.open_connections -= 1
            port = self.peer_ports.pop(id(request), "?")
        self.log_connection(f"CLOSE {port}")

    def touch(self):
        self.last_request = time.monotonic()

    def handle_error(self, request, client_address):
        # Clients that hang up early are part of the tests; stay quiet.
        pass


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, path)


def stop(pid_file, port_file=None):
    if port_file:
        try:
            os.remove(port_file)
        except OSError:
            pass
    try:
        with open(pid_file, encoding="ascii") as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return 0
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(50):
            time.sleep(0.05)
            os.kill(pid, 0)
        os.kill(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        os.remove(pid_file)
    except OSError:
        pass
    return 0


def detach(args, argv):
    """Starts the server as a background process; returns once it listens."""
    if not args.port_file:
        sys.exit("--detach needs --port-file")
    if args.pid_file:
        stop(args.pid_file)
    try:
        os.remove(args.port_file)
    except OSError:
        pass
    child_args = [a for a in argv if a != "--detach"]
    # No inherited pipes: CTest waits for them to close.
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__)] + child_args,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True, close_fds=True)
    if args.pid_file:
        write_atomically(args.pid_file, f"{child.pid}\n")
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if os.path.exists(args.port_file):
            with open(args.port_file, encoding="ascii") as f:
                print(f"tile server listening on 127.0.0.1:{f.read().strip()} (pid {child.pid})")
            return 0
        if child.poll() is not None:
            sys.exit(f"tile server ended at once with code {child.returncode}")
        time.sleep(0.05)
    child.kill()
    sys.exit("tile server did not start listening")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--conn-log", help="file for the connection events")
    parser.add_argument("--max-connections", type=int, default=0,
                        help="refuse connections beyond this many open at once (0: no limit)")
    parser.add_argument("--pid-file")
    parser.add_argument("--faulty", type=float, help="percentage of tiles that misbehave")
    parser.add_argument("--seed", default="1")
    parser.add_argument("--idle-exit", type=float, default=0,
                        help="end after this many seconds without a request (0: never)")
    parser.add_argument("--detach", action="store_true")
    parser.add_argument("--stop", action="store_true")
    args = parser.parse_args(argv)

    if args.stop:
        if not args.pid_file:
            sys.exit("--stop needs --pid-file")
        return stop(args.pid_file, args.port_file)
    if args.detach:
        return detach(args, argv)

    faulty = (args.faulty, args.seed) if args.faulty is not None else None
    server = TileServer((args.host, args.port), args.log, faulty, args.conn_log, args.max_connections)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    def forget_port():
        # A port file left behind would send tests to a closed port.
        if args.port_file:
            try:
                os.remove(args.port_file)
            except OSError:
                pass

    if args.idle_exit > 0:
        def watch():
            while time.monotonic() - server.last_request < args.idle_exit:
                time.sleep(1)
            forget_port()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    if args.port_file:
        write_atomically(args.port_file, f"{server.server_address[1]}\n")
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        forget_port()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
