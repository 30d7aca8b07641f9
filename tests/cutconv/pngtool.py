# SPDX-License-Identifier: MIT
"""A small PNG writer and reader for checking cutconv from the outside.

Writes every colour type and bit depth, reads the non-interlaced images that
libpng and this writer produce, and compares two images pixel by pixel:

    python3 pngtool.py compare A.png B.png          # same size, same colour per pixel
    python3 pngtool.py compare-indexed A.png B.png  # also the same indices, and B's
                                                    # palette is A's, padded with black
"""
import struct
import sys
import zlib

GREY, RGB, INDEXED, GREY_ALPHA, RGBA = 0, 2, 3, 4, 6
CHANNELS = {GREY: 1, RGB: 3, INDEXED: 1, GREY_ALPHA: 2, RGBA: 4}


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


# Adam7: (first column, first row, column step, row step) of each pass.
ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))


def _pack(rows, depth):
    """Scanlines with filter type 0, samples packed at depth."""
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none
        if depth < 8:
            bits = 0
            count = 0
            for sample in row:
                bits = bits << depth | sample
                count += depth
                if count == 8:
                    raw.append(bits)
                    bits = count = 0
            if count:
                raw.append(bits << (8 - count))
        elif depth == 8:
            raw.extend(row)
        else:
            for sample in row:
                raw.extend(struct.pack(">H", sample))
    return raw


def _filtered(rows, kinds, step):
    """8-bit scanlines, row y with filter type kinds[y]."""
    raw, previous = bytearray(), bytearray(len(rows[0]))
    for row, kind in zip(rows, kinds):
        raw.append(kind)
        for i in range(len(row)):
            a = row[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            raw.append((row[i] - (0, a, b, (a + b) // 2, _paeth(a, b, c))[kind]) & 255)
        previous = bytearray(row)
    return raw


def encode_png(width, height, colour_type, depth, rows, palette=None, trns=None, interlace=False,
               filters=None, idat_parts=1):
    """rows: lists of samples, one per channel per pixel, already at depth. filters: the
    filter type of each row (8 bits, not interlaced; default none); idat_parts: the IDAT
    chunks the image data is split into."""
    channels = CHANNELS[colour_type]
    for row in rows:
        assert len(row) == width * channels
    if filters is not None:
        raw = _filtered(rows, filters, channels)
    elif not interlace:
        raw = _pack(rows, depth)
    else:
        raw = bytearray()
        for x0, y0, dx, dy in ADAM7:
            if x0 >= width or y0 >= height:
                continue  # an empty pass has no scanlines
            raw += _pack([[row[x * channels + c] for x in range(x0, width, dx) for c in range(channels)]
                          for row in rows[y0::dy]], depth)
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0,
                                       1 if interlace else 0))
    if palette is not None:
        out += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    if trns is not None:
        out += chunk(b"tRNS", bytes(trns))
    packed = zlib.compress(bytes(raw))
    part = -(-len(packed) // idat_parts)
    for at in range(0, len(packed), part):
        out += chunk(b"IDAT", packed[at : at + part])
    out += chunk(b"IEND", b"")
    return out


def write_png(path, *args, **kwargs):
    with open(path, "wb") as f:
        f.write(encode_png(*args, **kwargs))


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


class Image:
    def __init__(self, width, height, colour_type, depth, palette, rows):
        self.width, self.height = width, height
        self.colour_type, self.depth = colour_type, depth
        self.palette = palette  # list of (r, g, b) or None
        self.rows = rows  # lists of samples per channel per pixel

    def colour(self, x, y):
        """(r, g, b) of one pixel, 8-bit images only."""
        row = self.rows[y]
        if self.colour_type == INDEXED:
            return self.palette[row[x]]
        if self.colour_type in (GREY, GREY_ALPHA):
            v = row[x * CHANNELS[self.colour_type]]
            return (v, v, v)
        n = CHANNELS[self.colour_type]
        return tuple(row[x * n : x * n + 3])


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos = 8
    idat = bytearray()
    palette = None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if interlace:
                raise ValueError("interlaced images are not read")
        elif kind == b"PLTE":
            palette = [tuple(body[i : i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(bytes(idat))
    channels = CHANNELS[colour_type]
    bits = channels * depth
    stride = (width * bits + 7) // 8
    step = max(1, bits // 8)
    rows = []
    previous = bytearray(stride)
    at = 0
    for _ in range(height):
        kind = raw[at]
        line = bytearray(raw[at + 1 : at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                line[i] = (line[i] + _paeth(a, b, c)) & 255
        previous = line
        if depth < 8:
            samples = []
            for byte in line:
                for shift in range(8 - depth, -1, -depth):
                    samples.append(byte >> shift & ((1 << depth) - 1))
            rows.append(samples[: width * channels])
        elif depth == 8:
            rows.append(list(line))
        else:
            rows.append([line[i] << 8 | line[i + 1] for i in range(0, stride, 2)])
    return Image(width, height, colour_type, depth, palette, rows)


def _image_data(path):
    """IHDR fields and the inflated image data of a PNG."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, header = 8, bytearray(), None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    return header, zlib.decompress(bytes(idat))


def row_filters(path):
    """The filter type of each row of an 8-bit, one-channel PNG."""
    (width, height, *_), raw = _image_data(path)
    return [raw[y * (width + 1)] for y in range(height)]


def constant_rows(path):
    """For an 8-bit, one-channel PNG whose every row is one value: those values, or None
    for a row that is not, read without undoing each byte's filter."""
    (width, height, *_), raw = _image_data(path)
    values, above = [], 0
    for y in range(height):
        kind = raw[y * (width + 1)]
        line = raw[y * (width + 1) + 1 : (y + 1) * (width + 1)]
        first = line[0]
        value = {0: first, 1: first, 2: (first + above) & 255, 3: (first + above // 2) & 255,
                 4: (first + above) & 255}[kind]
        rest = {0: value, 1: 0, 2: (value - above) & 255, 3: (value - (value + above) // 2) & 255,
                4: 0}[kind]
        values.append(value if line[1:] == bytes((rest,)) * (width - 1) else None)
        above = value
    return values


def compare(path_a, path_b):
    """None when both have the same size and colours, else the difference."""
    a, b = read_png(path_a), read_png(path_b)
    if (a.width, a.height) != (b.width, b.height):
        return f"sizes differ: {a.width} x {a.height} against {b.width} x {b.height}"
    for y in range(a.height):
        for x in range(a.width):
            if a.colour(x, y) != b.colour(x, y):
                return f"pixel ({x}, {y}) differs: {a.colour(x, y)} against {b.colour(x, y)}"
    return None


def compare_indexed(path_a, path_b):
    """None when both are indexed with the same indices and B's palette is A's
    padded with black, else the difference."""
    difference = compare(path_a, path_b)
    if difference:
        return difference
    a, b = read_png(path_a), read_png(path_b)
    if a.colour_type != INDEXED or b.colour_type != INDEXED:
        return "not both indexed"
    if a.depth != 8 or b.depth != 8:
        return "not both of 8 bits per pixel"
    if a.rows != b.rows:
        return "the indices differ"
    padded = a.palette + [(0, 0, 0)] * (len(b.palette) - len(a.palette))
    if b.palette != padded:
        return "the palettes differ"
    return None


if __name__ == "__main__":
    checks = {"compare": compare, "compare-indexed": compare_indexed}
    if len(sys.argv) != 4 or sys.argv[1] not in checks:
        sys.exit("usage: pngtool.py compare|compare-indexed A.png B.png")
    difference = checks[sys.argv[1]](sys.argv[2], sys.argv[3])
    if difference:
        sys.exit(f"{sys.argv[2]} and {sys.argv[3]}: {difference}")
    what = "indices and palette" if sys.argv[1] == "compare-indexed" else "colour at every pixel"
    print(f"{sys.argv[2]} and {sys.argv[3]}: same size, same {what}")
