"""Round trips per second of invoke("echo", args) from a page, measured in
the page with performance.now(); usage: invoke_bench.py FRAMEWORK_DRIVER [MORE_DRIVERS...]
(several drivers run in turn, three rounds each, to compare builds)"""
import json
import subprocess
import sys
import tempfile

PAGE = r"""
(async () => {
  const api = window.__MARROWBAY__;
  const measure = async (args, count) => {
    for (let i = 0; i < 5; i++) await api.invoke("echo", args);  // warm-up
    const times = [];
    const start = performance.now();
    for (let i = 0; i < count; i++) {
      const before = performance.now();
      await api.invoke("echo", args);
      times.push(performance.now() - before);
    }
    const seconds = (performance.now() - start) / 1000;
    times.sort((a, b) => a - b);
    // The median resists a loaded machine better than the mean.
    return { count, seconds, perSecond: count / seconds, medianMs: times[count >> 1] };
  };
  const out = {};
  out.small = await measure({ n: 1, s: "hello" }, 5000);
  out.mib = await measure({ s: "x".repeat(1024 * 1024 - 10) }, 100);
  // About 1 MiB of UTF-8 in characters of 2, 3 and 4 bytes.
  out.mibUnicode = await measure({ s: "\u00e9\u20ac\u{1F600}".repeat(116508) }, 100);
  const parallel = performance.now();
  await Promise.all(Array.from({ length: 2000 }, (_, i) => api.invoke("echo", { i })));
  out.smallConcurrent = { count: 2000, perSecond: 2000 / ((performance.now() - parallel) / 1000) };
  await api.invoke("report", out);
})();
"""


def run(driver):
    with tempfile.NamedTemporaryFile("w", suffix=".js") as script:
        script.write(PAGE)
        script.flush()
        done = subprocess.run([driver, "main", script.name], capture_output=True, timeout=600)
    if done.returncode != 0:
        sys.exit(done.stderr.decode(errors="replace"))
    result = json.loads(done.stdout.decode().strip().splitlines()[-1])
    for name, figures in result.items():
        median = f"  median {figures['medianMs']:.2f} ms" if "medianMs" in figures else ""
        print(f"{name:16} {figures['perSecond']:10.1f} round trips/s  ({figures['count']} calls){median}")


drivers = sys.argv[1:]
# Builds compared in turn, so that a busy machine weighs on each alike.
for _ in range(3 if len(drivers) > 1 else 1):
    for driver in drivers:
        if len(drivers) > 1:
            print(f"== {driver}")
        run(driver)
