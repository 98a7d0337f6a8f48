#!/usr/bin/env python3
"""Times the image helper process against ImageMagick's convert on the same
resize to PNG: a 16-megapixel JPEG and an RGBA PNG, each filter, to 850x570.

usage: bench/images/end_to_end.py BUILD_DIR [RUNS]"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

CONVERT = "/usr/bin/convert"
FILTERS = [("good", "Triangle"), ("better", "Catrom"), ("best", "Lanczos")]


def median_seconds(run, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    build, runs = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 3
    helper = os.path.join(build, "bin", "marrowbay")
    work = tempfile.mkdtemp(prefix="mb-image-bench-")
    jpeg = os.path.join(work, "photo.jpg")
    rgba = os.path.join(work, "overlay.png")
    subprocess.run([CONVERT, "-size", "4896x3264", "gradient:orange-navy", "-attenuate", "0.4", "+noise", "Gaussian",
                    "-quality", "92", jpeg], check=True)
    subprocess.run([CONVERT, "-size", "3000x2000", "gradient:red-blue", "-attenuate", "0.4", "+noise", "Gaussian",
                    "(", "-size", "3000x2000", "gradient:white-black", ")", "-alpha", "off", "-compose",
                    "CopyOpacity", "-composite", "PNG32:" + rgba], check=True)
    print(f"{'source':<22}{'filter':<8}{'helper ms':>10}{'convert ms':>12}{'speed-up':>10}")
    for source in (jpeg, rgba):
        for quality, im_filter in FILTERS:
            request = json.dumps({"path": source, "operations": [
                {"type": "resize", "width": 850, "height": 570, "quality": quality}]}).encode()

            def ours():
                done = subprocess.run([helper, "--image-operation"], input=request, capture_output=True)
                assert done.returncode == 0, done.stderr

            def theirs():
                subprocess.run([CONVERT, source, "-filter", im_filter, "-resize", "850x570!",
                                os.path.join(work, "out.png")], check=True)

            a, b = median_seconds(ours, runs), median_seconds(theirs, runs)
            name = os.path.basename(source)
            print(f"{name:<22}{quality:<8}{a * 1000:>10.0f}{b * 1000:>12.0f}{b / a:>9.1f}x")


if __name__ == "__main__":
    main()
