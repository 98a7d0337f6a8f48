#!/usr/bin/env python3
"""The helper's floor: "--file-icon" with an empty request, the cheapest
helper start, beside /bin/true and beside a C program linked only with libpng
and libjpeg that does the same (floor_reference.c). The three alternate in
each round; the figures are ratios of medians.

usage: bench/images/helper_floor.py MARROWBAY FLOOR_REFERENCE [ROUNDS]"""

import statistics
import subprocess
import sys
import time


def main():
    helper, reference = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    commands = {
        "marrowbay --file-icon": [helper, "--file-icon"],
        "/bin/true": ["/bin/true"],
        "libpng+libjpeg C program": [reference],
    }
    times = {name: [] for name in commands}
    for _ in range(rounds):
        for name, command in commands.items():
            start = time.perf_counter()
            subprocess.run(command, input=b"", capture_output=True)
            times[name].append(time.perf_counter() - start)
    medians = {name: statistics.median(values) for name, values in times.items()}
    base = medians["libpng+libjpeg C program"]
    print(f"{'command':<28}{'median ms':>10}{'/ C program':>13}")
    for name, median in medians.items():
        print(f"{name:<28}{median * 1000:>10.2f}{median / base:>12.2f}x")


if __name__ == "__main__":
    main()
