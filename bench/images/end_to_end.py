#!/usr/bin/env python3
"""Times the image helper process against ImageMagick's convert and libvips'
vipsthumbnail on the same resizes to PNG: a 16-megapixel JPEG and an RGBA
PNG, each filter, to 852x567. In each round every command runs once, in turn;
the figures are ratios of medians. With --reference, an earlier build of the
helper runs in the same rounds, and every reply of the two must be the same
bytes.

usage: bench/images/end_to_end.py BUILD_DIR [ROUNDS] [--reference OTHER_MARROWBAY]"""

import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time

CONVERT = "/usr/bin/convert"
VIPSTHUMBNAIL = "/usr/bin/vipsthumbnail"
FILTERS = [("good", "Triangle"), ("better", "Catrom"), ("best", "Lanczos")]
WIDTH, HEIGHT = 852, 567


def timed(command, stdin=b""):
    start = time.perf_counter()
    done = subprocess.run(command, input=stdin, capture_output=True)
    elapsed = time.perf_counter() - start
    assert done.returncode == 0, (command, done.stderr)
    return elapsed, done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("rounds", nargs="?", type=int, default=5)
    parser.add_argument("--reference")
    args = parser.parse_args()
    helper = os.path.join(args.build, "bin", "marrowbay")
    work = tempfile.mkdtemp(prefix="mb-image-bench-")
    jpeg = os.path.join(work, "photo.jpg")
    rgba = os.path.join(work, "overlay.png")
    subprocess.run([CONVERT, "-size", "4896x3264", "gradient:orange-navy", "-attenuate", "0.4", "+noise", "Gaussian",
                    "-quality", "92", jpeg], check=True)
    subprocess.run([CONVERT, "-size", "3000x2000", "gradient:red-blue", "-attenuate", "0.4", "+noise", "Gaussian",
                    "(", "-size", "3000x2000", "gradient:white-black", ")", "-alpha", "off", "-compose",
                    "CopyOpacity", "-composite", "PNG32:" + rgba], check=True)
    out = os.path.join(work, "out.png")
    print(f"{'source':<12}{'filter':<8}{'helper ms':>10}{'convert':>10}{'vips':>10}{'/ convert':>11}{'/ vips':>8}"
          f"{'/ reference':>13}")
    for source in (jpeg, rgba):
        for quality, im_filter in FILTERS:
            request = json.dumps({"path": source, "operations": [
                {"type": "resize", "width": WIDTH, "height": HEIGHT, "quality": quality}]}).encode()
            commands = {
                "helper": ([helper, "--image-operation"], request),
                "convert": ([CONVERT, source, "-filter", im_filter, "-resize", f"{WIDTH}x{HEIGHT}!", out], b""),
            }
            # vipsthumbnail's resampling is Lanczos 3 alone.
            if quality == "best":
                commands["vips"] = ([VIPSTHUMBNAIL, source, "-s", f"{WIDTH}x{HEIGHT}!", "-o", out], b"")
            if args.reference:
                commands["reference"] = ([args.reference, "--image-operation"], request)
            times = {name: [] for name in commands}
            replies = {}
            for _ in range(args.rounds):
                for name, (command, stdin) in commands.items():
                    elapsed, stdout = timed(command, stdin)
                    times[name].append(elapsed)
                    if name in ("helper", "reference"):
                        replies.setdefault(name, set()).add(stdout)
            if args.reference:
                assert replies["helper"] == replies["reference"], "the replies differ from the reference's"
            m = {name: statistics.median(values) for name, values in times.items()}

            def ratio(name):
                return f"{m['helper'] / m[name]:.2f}x" if name in m else "-"

            def ms(name):
                return f"{m[name] * 1000:.0f}" if name in m else "-"

            print(f"{os.path.basename(source):<12}{quality:<8}{ms('helper'):>10}{ms('convert'):>10}{ms('vips'):>10}"
                  f"{ratio('convert'):>11}{ratio('vips'):>8}{ratio('reference'):>13}")


if __name__ == "__main__":
    main()
