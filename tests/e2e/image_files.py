"""Small image files for the image helper's tests, and a PNG reader for its
replies. Standard library only; pixels are lists of (r, g, b, a) rows."""

import base64
import json
import os
import struct
import subprocess
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, rows, colour_type=6, depth=8, palette=None, trns=None, extra=b""):
    """rows: raw sample rows (bytes) without filter bytes."""
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    body = chunk(b"IHDR", ihdr) + extra
    if palette is not None:
        body += chunk(b"PLTE", palette)
    if trns is not None:
        body += chunk(b"tRNS", trns)
    raw = b"".join(b"\x00" + row for row in rows)
    return PNG_SIGNATURE + body + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def rgba_png(pixels):
    rows = [bytes(v for px in row for v in px) for row in pixels]
    return png(len(pixels[0]), len(pixels), rows)


def png_chunks(data):
    assert data[:8] == PNG_SIGNATURE, "not a PNG"
    at, chunks = 8, []
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        chunks.append((data[at + 4 : at + 8], data[at + 8 : at + 8 + length]))
        at += 12 + length
    return chunks


def read_png(data):
    """Decodes an 8-bit RGB or RGBA PNG: (colour type, rows of RGBA tuples)."""
    chunks = png_chunks(data)
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert depth == 8 and colour in (2, 6) and interlace == 0
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width * channels
    rows, prior = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up = prior[i]
            upleft = prior[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - upleft
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upleft)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else upleft)
                row[i] = (row[i] + pred) & 255
        prior = row
        pixels = []
        for x in range(width):
            px = tuple(row[x * channels : (x + 1) * channels])
            pixels.append(px if channels == 4 else px + (255,))
        rows.append(pixels)
    return colour, rows


def bmp(width, height, bits, pixel_rows, palette=b"", compression=0, top_down=False):
    """pixel_rows: stored rows (bottom-up unless top_down), already padded."""
    header = struct.pack(
        "<IiiHHIIiiII", 40, width, -height if top_down else height, 1, bits, compression, 0, 0, 0,
        len(palette) // 4, 0)
    data = b"".join(pixel_rows)
    offset = 14 + len(header) + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + header + palette + data


def ico(entries):
    """entries: (width, height, bits, data) with data a PNG or a headerless DIB."""
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for width, height, bits, data in entries:
        out += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, bits, len(data), offset)
        offset += len(data)
    return out + b"".join(e[3] for e in entries)


def fixture(kind, width, height, path):
    tool = os.path.join(os.environ["MB_BINARY_DIR"], "bin", "image_fixture")
    subprocess.run([tool, kind, str(width), str(height), path], check=True)
    with open(path, "rb") as f:
        return f.read()


def run_helper(request, flag="--image-operation"):
    """Runs the executable with one request; returns (status, stdout, stderr)."""
    if not isinstance(request, bytes):
        request = json.dumps(request).encode()
    done = subprocess.run([os.environ["MARROWBAY"], flag], input=request, capture_output=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def b64(data):
    return base64.b64encode(data).decode()
