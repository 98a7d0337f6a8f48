"""The image helper's request, reply and error lines, run as a process."""

import base64
import json
import os
import subprocess
import tempfile
import unittest

from image_files import b64, read_png, rgba_png, run_helper

TINY = rgba_png([[(255, 0, 0, 255), (0, 255, 0, 255)], [(0, 0, 255, 255), (9, 9, 9, 255)]])


class Protocol(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.png_path = os.path.join(self.dir.name, "tiny.jpg")  # a PNG despite its name
        with open(self.png_path, "wb") as f:
            f.write(TINY)

    def assert_fails(self, request, text, flag="--image-operation"):
        status, out, err = run_helper(request, flag)
        self.assertEqual((status, out, err.decode()), (1, b"", text + "\n"), request)

    def test_request_errors(self):
        missing = os.path.join(self.dir.name, "missing.png")
        cases = [
            (b"", "Invalid image request"),
            (b"{", "Invalid image request"),
            (b'{"data":"x"} 1', "Invalid image request"),
            (b'{"data":"\xff"}', "Invalid image request"),
            (b"[]", "Missing image data"),
            (b'"text"', "Missing image data"),
            (b"{}", "Missing image data"),
            ({"data": ""}, "Missing image data"),
            ({"data": 5}, "Missing image data"),
            ({"mode": "Size", "data": b64(TINY)}, "Unknown image mode"),
            ({"mode": 1, "data": b64(TINY)}, "Unknown image mode"),
            ({"path": "", "data": b64(TINY)}, "Invalid image path"),
            ({"path": "a\u0000b"}, "Invalid image path"),
            ({"path": 7}, "Invalid image path"),
            ({"data": "QQ=A"}, "Invalid image data"),
            ({"data": b64(TINY)[:8] + "\n" + b64(TINY)[8:]}, "Invalid image data"),
            ({"data": b64(b"GIF89a\x01\x00\x01\x00\x00\x00\x00")}, "The image format GIF is not supported"),
            ({"path": self.dir.name}, "Image path is not a file"),
            ({"path": missing, "operations": 5}, "No such file or directory (os error 2)"),
            ({"data": b64(TINY), "operations": 5}, "Invalid image operations"),
            ({"data": b64(TINY), "operations": [{"type": "crop", "width": 3, "height": 1}]}, "Invalid crop"),
        ]
        for request, text in cases:
            with self.subTest(request=request):
                self.assert_fails(request, text)

    def test_size_mode(self):
        for request in (
            {"mode": "size", "path": self.png_path},
            {"mode": "size", "data": b64(TINY).rstrip("=")},
            {"mode": "size", "path": self.png_path, "data": "not used", "operations": 5},
        ):
            with self.subTest(request=request):
                self.assertEqual(run_helper(request), (0, b'{"height":2,"width":2}\n', b""))

    def test_path_wins_over_data_and_null_path_uses_data(self):
        other = rgba_png([[(1, 2, 3, 255)]])
        status, out, _ = run_helper({"mode": "size", "path": self.png_path, "data": b64(other)})
        self.assertEqual(out, b'{"height":2,"width":2}\n')
        status, out, _ = run_helper({"mode": "size", "path": None, "data": b64(other)})
        self.assertEqual(out, b'{"height":1,"width":1}\n')

    def test_process_mode_reply(self):
        for mode in (None, "absent"):
            request = {"data": b64(TINY), "operations": None}
            if mode is None:
                request["mode"] = None
            status, out, err = run_helper(request)
            self.assertEqual((status, err), (0, b""))
            self.assertTrue(out.endswith(b"}\n") and out.count(b"\n") == 1)
            self.assertNotIn(b" ", out)
            reply = json.loads(out)
            self.assertEqual(list(reply), ["data", "height", "width"])
            self.assertEqual((reply["height"], reply["width"]), (2, 2))
            self.assertEqual(read_png(base64.b64decode(reply["data"]))[1][0][0], (255, 0, 0, 255))

    def test_symbolic_link_is_followed(self):
        link = os.path.join(self.dir.name, "link")
        os.symlink(self.png_path, link)
        self.assertEqual(run_helper({"mode": "size", "path": link})[1], b'{"height":2,"width":2}\n')

    def test_fifo_does_not_hang(self):
        fifo = os.path.join(self.dir.name, "fifo")
        os.mkfifo(fifo)
        self.assert_fails({"mode": "size", "path": fifo}, "Image path is not a file")

    def test_request_size_limit(self):
        limit = 94_371_840
        body = b'{"mode":"size","data":"' + b64(TINY).encode() + b'"}'
        exact = body + b" " * (limit - len(body))
        self.assertEqual(run_helper(exact)[1], b'{"height":2,"width":2}\n')
        self.assert_fails(exact + b" ", "Request too large")

    def test_file_size_limit_is_checked_before_reading(self):
        big = os.path.join(self.dir.name, "big.png")
        with open(big, "wb") as f:
            f.write(TINY)
            f.truncate(134_217_729)
        self.assert_fails({"mode": "size", "path": big}, "Image file too large")
        os.truncate(big, 134_217_728)  # at the cap: accepted, then probed
        self.assertEqual(run_helper({"mode": "size", "path": big})[1], b'{"height":2,"width":2}\n')

    def test_closed_stdout_fails_with_the_write_error(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        done = subprocess.run(
            [os.environ["MARROWBAY"], "--image-operation"],
            input=json.dumps({"mode": "size", "data": b64(TINY)}).encode(),
            stdout=write_end, stderr=subprocess.PIPE, timeout=60)
        os.close(write_end)
        self.assertEqual((done.returncode, done.stderr), (1, b"Broken pipe (os error 32)\n"))


class FileIcon(unittest.TestCase):
    def test_always_refuses(self):
        refusal = "File icons are not available on this platform; use the installed desktop icon path"
        cases = [
            ({"path": "/does/not/exist.txt"}, refusal),
            ({"path": "/"}, refusal),
            ({"path": ""}, "Missing icon path"),
            ({"path": 3}, "Missing icon path"),
            ({"other": "x"}, "Missing icon path"),
            ([], "Missing icon path"),
            (b"{", "Invalid icon request"),
            (b" " * 16_001, "Request too large"),
        ]
        for request, text in cases:
            with self.subTest(request=request):
                self.assertEqual(run_helper(request, "--file-icon"), (1, b"", (text + "\n").encode()))


if __name__ == "__main__":
    unittest.main()
