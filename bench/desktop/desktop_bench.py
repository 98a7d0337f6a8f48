"""Prints the host's CPU time per second of wall time with no pet window and
with a visible one (the 50 ms cursor poll), and the pinewell-image
throughput for a large PNG (Base64 over the channel, decoded by the page)."""
import base64
import json
import os
import struct
import time
import zlib

from desktop_session import Session

CLOCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK  # utime + stime


def host_cpu_per_second(session, seconds):
    pid = session.bootstrap["hostPid"]
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    messages = session.collect(seconds)
    elapsed = time.monotonic() - start
    screens = sum(1 for m in messages if m.get("type") == "screen")
    return (cpu_seconds(pid) - start_cpu) / elapsed, screens / elapsed


def png(width, height):
    rows = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b"")


LOAD = """
const start = performance.now();
await new Promise((resolve, reject) => {
  const image = new Image();
  image.onload = resolve;
  image.onerror = () => reject("failed");
  image.src = %s;
});
return performance.now() - start;
"""


def main():
    s = Session("bench-desktop")
    try:
        s.open_window("main")
        s.collect(1.0)
        idle, _ = host_cpu_per_second(s, 5.0)
        s.open_window("pet-a", {"width": 120, "height": 120})
        s.collect(1.0)
        busy, rate = host_cpu_per_second(s, 5.0)
        print("host CPU, no pet visible: %.4f s/s" % idle)
        print("host CPU, pet visible (cursor poll): %.4f s/s, %.1f screen messages/s" % (busy, rate))

        image = png(2048, 2048)
        reply = {"mime": "image/png", "data": base64.b64encode(image).decode()}
        times = []
        for n in range(5):
            tag = s.js_start("main", LOAD % json.dumps("pinewell-image://localhost/big.png?n=%d" % n))
            asset = s.next(lambda m: m.get("type") == "asset")
            sent = time.monotonic()
            s.agent.send({"type": "result", "id": asset["id"], "value": reply})
            kind, _ = s.js_wait(tag, timeout=120)
            times.append(time.monotonic() - sent)
            assert kind == "ok"
        best = min(times)
        mib = len(image) / (1 << 20)
        print("pinewell-image: %.1f MiB PNG, best %.3f s from answer to loaded image (%.1f MiB/s), median %.3f s"
              % (mib, best, mib / best, sorted(times)[len(times) // 2]))
    finally:
        s.close()


if __name__ == "__main__":
    main()
