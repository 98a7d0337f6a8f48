"""Each source format through the image helper process, and the output PNG."""

import base64
import json
import os
import resource
import struct
import subprocess
import tempfile
import unittest

from image_files import b64, bmp, chunk, fixture, ico, png, png_chunks, read_png, rgba_png, run_helper


def process(data, operations=None):
    request = {"data": b64(data)}
    if operations is not None:
        request["operations"] = operations
    status, out, err = run_helper(request)
    if status != 0:
        raise AssertionError(err.decode())
    reply = json.loads(out)
    colour, rows = read_png(base64.b64decode(reply["data"]))
    assert (reply["width"], reply["height"]) == (len(rows[0]), len(rows))
    return colour, rows


def pattern(x, y, w, h):
    """The pixels that the image_fixture tool writes."""
    return (x * 255 // (w - 1), y * 255 // (h - 1), 64)


class Formats(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def make(self, kind, w, h):
        return fixture(kind, w, h, os.path.join(self.dir.name, kind))

    def assert_near(self, got, want, tolerance, label):
        for a, b in zip(got, want):
            self.assertLessEqual(abs(a - b), tolerance, f"{label}: {got} vs {want}")

    def test_png_variants_become_rgba(self):
        cases = [
            ("grey 8", png(2, 1, [b"\x00\xff"], colour_type=0), [(0, 0, 0, 255), (255, 255, 255, 255)]),
            ("grey 1", png(2, 1, [b"\x40"], colour_type=0, depth=1), [(0, 0, 0, 255), (255, 255, 255, 255)]),
            ("grey+alpha 16", png(1, 1, [b"\x80\x00\x40\x00"], colour_type=4, depth=16), [(128, 128, 128, 64)]),
            ("rgb 16", png(1, 1, [b"\xff\xff\x00\x00\x80\x00"], colour_type=2, depth=16), [(255, 0, 128, 255)]),
            ("palette+tRNS", png(2, 1, [b"\x00\x01"], colour_type=3, palette=b"\xff\x00\x00\x00\x00\xff",
                                 trns=b"\x80"), [(255, 0, 0, 128), (0, 0, 255, 255)]),
        ]
        for name, data, row in cases:
            with self.subTest(name):
                self.assertEqual(process(data)[1], [row])

    def test_lossless_round_trip_and_colour_type(self):
        pixels = [[(x * 40, y * 60, (x * y) % 256, 255) for x in range(6)] for y in range(4)]
        colour, rows = process(rgba_png(pixels))
        self.assertEqual((colour, rows), (2, pixels))
        pixels[3][5] = (1, 2, 3, 254)
        colour, rows = process(rgba_png(pixels))
        self.assertEqual((colour, rows), (6, pixels))

    def test_output_holds_only_ihdr_idat_iend(self):
        reply = json.loads(run_helper({"data": b64(rgba_png([[(1, 2, 3, 4)]]))})[1])
        kinds = [kind for kind, _ in png_chunks(base64.b64decode(reply["data"]))]
        self.assertEqual(kinds[0], b"IHDR")
        self.assertEqual(kinds[-1], b"IEND")
        self.assertEqual(set(kinds[1:-1]), {b"IDAT"})

    def test_repeated_ancillary_chunks_cost_time_by_their_bytes(self):
        # 40,000 small metadata chunks on a 1x1 image: libpng keeps every sPLT
        # and copies the whole list for each new one, quadratic unless skipped.
        entry = b"p\x00\x08" + b"\x01\x02\x03\x04\x00\x05"
        cases = [
            ("sPLT", chunk(b"sPLT", entry)),
            ("eXIf", chunk(b"eXIf", b"MM\x00\x2a\x00\x00\x00\x08\x00\x00")),
            ("private", chunk(b"prVt", b"x" * 9)),
        ]
        for name, one in cases:
            data = png(1, 1, [b"\x07\x08\x09\xff"], extra=one * 40_000)
            path = os.path.join(self.dir.name, name + ".png")
            with open(path, "wb") as f:
                f.write(data)
            for request, want in [({"mode": "size", "path": path}, b'{"height":1,"width":1}\n'),
                                  ({"path": path}, None)]:
                with self.subTest(name, mode=request.get("mode", "process")):
                    # A few seconds of CPU is far more than a 1 MB file needs;
                    # past it the kernel ends the helper with SIGXCPU.
                    done = subprocess.run(
                        [os.environ["MARROWBAY"], "--image-operation"], input=json.dumps(request).encode(),
                        capture_output=True, timeout=120,
                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CPU, (4, 4)))
                    self.assertEqual(done.returncode, 0, done.stderr)
                    if want is not None:
                        self.assertEqual(done.stdout, want)
                    else:
                        pixels = read_png(base64.b64decode(json.loads(done.stdout)["data"]))[1]
                        self.assertEqual(pixels, [[(7, 8, 9, 255)]])

    def test_jpeg(self):
        for kind in ("jpeg", "jpeg-grey"):
            with self.subTest(kind):
                colour, rows = process(self.make(kind, 16, 8))
                self.assertEqual((colour, len(rows), len(rows[0])), (2, 8, 16))
                want = pattern(15, 0, 16, 8)
                if kind == "jpeg-grey":
                    grey = round(0.299 * want[0] + 0.587 * want[1] + 0.114 * want[2])
                    want = (grey, grey, grey)
                self.assert_near(rows[0][15][:3], want, 32, kind)  # lossy, subsampled chroma

    def test_webp(self):
        lossy = process(self.make("webp-lossy", 16, 8))[1]
        self.assert_near(lossy[7][0][:3], pattern(0, 7, 16, 8), 32, "lossy")
        colour, lossless = process(self.make("webp-lossless", 16, 8))
        self.assertEqual(colour, 6)
        for y in range(8):
            for x in range(16):
                if (x + y) % 256:
                    self.assertEqual(lossless[y][x], pattern(x, y, 16, 8) + ((x + y) % 256,))
        animated = process(self.make("webp-animated", 16, 8))[1]  # the first frame, not the black one
        self.assertEqual(animated[7][15], pattern(15, 7, 16, 8) + (255,))

    def test_bmp_variants(self):
        palette = b"\x00\x00\xff\x00\xff\x00\x00\x00"  # red, blue
        cases = [
            ("24-bit", bmp(1, 2, 24, [b"\x00\xff\x00\x00", b"\x00\x00\xff\x00"]), [[(255, 0, 0, 255)], [(0, 255, 0, 255)]]),
            ("top-down", bmp(1, 2, 24, [b"\x00\xff\x00\x00", b"\x00\x00\xff\x00"], top_down=True),
             [[(0, 255, 0, 255)], [(255, 0, 0, 255)]]),
            ("8-bit palette", bmp(2, 1, 8, [b"\x01\x00\x00\x00"], palette), [[(0, 0, 255, 255), (255, 0, 0, 255)]]),
            ("4-bit rle", bmp(3, 1, 4, [b"\x03\x10\x00\x01"], palette, compression=2),
             [[(0, 0, 255, 255), (255, 0, 0, 255), (0, 0, 255, 255)]]),
        ]
        for name, data, rows in cases:
            with self.subTest(name):
                self.assertEqual(process(data)[1], rows)

    def test_ico_with_bmp_and_png_entries(self):
        dib = struct.pack("<IiiHHIIiiII", 40, 2, 4, 1, 32, 0, 0, 0, 0, 0, 0)
        dib += b"\x00\x00\xff\xff" * 2 + b"\xff\x00\x00\x80" * 2 + b"\x00" * 8  # bottom row red, top blue half-clear
        small_png = rgba_png([[(0, 255, 0, 255)]])
        self.assertEqual(process(ico([(1, 1, 32, small_png), (2, 2, 32, dib)]))[1],
                         [[(0, 0, 255, 128)] * 2, [(255, 0, 0, 255)] * 2])
        self.assertEqual(process(ico([(1, 1, 32, small_png)]))[1], [[(0, 255, 0, 255)]])

    def test_dimension_limits_from_the_header(self):
        def header_only(w, h):
            return png(w, h, [])  # no pixel rows: enough for the probe

        cases = [
            ((8000, 5000), b'{"height":5000,"width":8000}\n', b""),
            ((8001, 5000), b"", b"Image exceeds 40 megapixels\n"),
            ((0, 5), b"", None),
        ]
        for size, out, err in cases:
            with self.subTest(size=size):
                status, got_out, got_err = run_helper({"mode": "size", "data": b64(header_only(*size))})
                self.assertEqual(got_out, out)
                if err is not None:
                    self.assertEqual(got_err, err)
                else:
                    self.assertEqual(status, 1)

    def test_resize_and_crop_pixels(self):
        # Triangle filter at scale 2 on an opaque grey row: weights 3/7, 3/7, 1/7.
        row = [[(v, v, v, 255) for v in (0, 70, 140, 210)]]
        _, rows = process(rgba_png(row), [{"type": "resize", "width": 2, "height": 1, "quality": "good"}])
        self.assertEqual(rows, [[(50, 50, 50, 255), (160, 160, 160, 255)]])
        _, rows = process(rgba_png(row), [{"type": "crop", "x": 1, "width": 2, "height": 1},
                                          {"type": "resize", "width": 1, "quality": "good"}])
        self.assertEqual(rows, [[(105, 105, 105, 255)]])

    def test_transparent_stays_transparent_after_resize(self):
        clear = [[(200, 100, 50, 0)] * 5] * 3
        for quality in ("good", "better", "best"):
            with self.subTest(quality):
                colour, rows = process(rgba_png(clear), [{"type": "resize", "width": 9, "quality": quality}])
                self.assertEqual(colour, 6)
                self.assertEqual({px for r in rows for px in r}, {(0, 0, 0, 0)})


if __name__ == "__main__":
    unittest.main()
