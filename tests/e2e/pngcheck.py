"""Reads the pixels of a PNG file with the standard library alone (the
runner's Python has no imaging module), enough to tell whether a captured
window shows anything: 8-bit greyscale, grey with alpha, RGB, RGBA and
palette images, not interlaced, as screencapture writes them. Bounded in
size: a capture of a window, not of a wall of screens.

The format is the W3C's PNG recommendation (second edition): chunks of
length, type, data and CRC after the 8-byte signature; IHDR first; the
image data is the zlib stream of every IDAT chunk joined; each scanline
starts with its filter type (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth),
filters work on bytes, with the pixel to the left `bpp` bytes back."""

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
MAX_FILE = 64 << 20
MAX_PIXELS = 16 << 20
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


class PNGError(Exception):
    pass


def _chunks(data):
    if not data.startswith(SIGNATURE):
        raise PNGError("not a PNG file")
    at = len(SIGNATURE)
    while at + 12 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if at + 12 + length > len(data):
            raise PNGError("chunk %r cut short" % kind)
        body = data[at + 8:at + 8 + length]
        crc = struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]
        if zlib.crc32(kind + body) != crc:
            raise PNGError("chunk %r fails its CRC" % kind)
        yield kind, body
        if kind == b"IEND":
            return
        at += 12 + length
    raise PNGError("no IEND chunk")


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read(path):
    """(width, height, rows): each row the bytes of its pixels, `channels`
    bytes a pixel, palette images as palette entries (RGB)."""
    with open(path, "rb") as f:
        data = f.read(MAX_FILE + 1)
    if len(data) > MAX_FILE:
        raise PNGError("larger than %d bytes" % MAX_FILE)
    header, idat, palette = None, [], None
    for kind, body in _chunks(data):
        if kind == b"IHDR":
            if len(body) != 13:
                raise PNGError("IHDR of %d bytes" % len(body))
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = body
        elif kind == b"IDAT":
            idat.append(body)
    if header is None:
        raise PNGError("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in CHANNELS or interlace != 0:
        raise PNGError("bit depth %d, colour type %d, interlace %d not read here"
                       % (depth, colour, interlace))
    if width * height > MAX_PIXELS or not width or not height:
        raise PNGError("%dx%d pixels" % (width, height))
    bpp = CHANNELS[colour]
    stride = width * bpp
    try:
        raw = zlib.decompressobj().decompress(b"".join(idat), height * (stride + 1) + 1)
    except zlib.error as e:
        raise PNGError("image data: %s" % e) from None
    if len(raw) != height * (stride + 1):
        raise PNGError("image data holds %d bytes, not %d" % (len(raw), height * (stride + 1)))
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                up_left = prev[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + _paeth(left, prev[i], up_left)) & 0xFF
        elif kind != 0:
            raise PNGError("filter type %d in row %d" % (kind, y))
        rows.append(bytes(line))
        prev = line
    if colour == 3:
        if palette is None:
            raise PNGError("palette image without PLTE")
        rows = [b"".join(palette[3 * i:3 * i + 3] for i in row) for row in rows]
        bpp = 3
    return width, height, bpp, rows


def colours(path, limit=2):
    """How many different pixel values the picture holds, counted up to
    `limit`: 1 for one flat colour."""
    _, _, bpp, rows = read(path)
    seen = set()
    for row in rows:
        for i in range(0, len(row), bpp):
            seen.add(row[i:i + bpp])
            if len(seen) >= limit:
                return len(seen)
    return len(seen)
