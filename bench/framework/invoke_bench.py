"""Round trips per second of invoke("echo", args) from a page, measured in
the page with performance.now(); usage: invoke_bench.py FRAMEWORK_DRIVER"""
import json
import subprocess
import sys
import tempfile

PAGE = r"""
(async () => {
  const api = window.__MARROWBAY__;
  const measure = async (args, count) => {
    for (let i = 0; i < 5; i++) await api.invoke("echo", args);  // warm-up
    const start = performance.now();
    for (let i = 0; i < count; i++) await api.invoke("echo", args);
    const seconds = (performance.now() - start) / 1000;
    return { count, seconds, perSecond: count / seconds };
  };
  const out = {};
  out.small = await measure({ n: 1, s: "hello" }, 5000);
  out.mib = await measure({ s: "x".repeat(1024 * 1024 - 10) }, 100);
  const parallel = performance.now();
  await Promise.all(Array.from({ length: 2000 }, (_, i) => api.invoke("echo", { i })));
  out.smallConcurrent = { count: 2000, perSecond: 2000 / ((performance.now() - parallel) / 1000) };
  await api.invoke("report", out);
})();
"""

with tempfile.NamedTemporaryFile("w", suffix=".js") as script:
    script.write(PAGE)
    script.flush()
    done = subprocess.run([sys.argv[1], "main", script.name], capture_output=True, timeout=600)
if done.returncode != 0:
    sys.exit(done.stderr.decode(errors="replace"))
result = json.loads(done.stdout.decode().strip().splitlines()[-1])
for name, figures in result.items():
    print(f"{name:16} {figures['perSecond']:10.1f} round trips/s  ({figures['count']} calls)")
