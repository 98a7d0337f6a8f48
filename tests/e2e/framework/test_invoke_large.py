"""invoke() with large arguments and answers: the page and the host split
them into pieces, which must rebuild the exact text whatever character
falls on a cut; forged messages are still refused."""
import json
import os
import subprocess
import tempfile
import unittest

from waits import PROGRAM_STUCK_AFTER

DRIVER = os.path.join(os.environ["MB_BINARY_DIR"], "bin", "framework_driver")

PAGE = r"""
(async () => {
  const api = window.__MARROWBAY__;
  const out = {};
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  // Offsets 0..8 move every cut through every unit of "😀é€" (2+1+1 UTF-16
  // units, 4+2+3 UTF-8 bytes).
  const mixed = (offset, units) => "a".repeat(offset) + "\u{1F600}\u00e9\u20ac".repeat(units);
  out.echo = [];
  for (let offset = 0; offset < 9; offset++) {
    const args = { s: mixed(offset, 40000), n: [offset, -1.5, null, true] };
    try { out.echo.push(same(await api.invoke("echo", args), args)); } catch (error) { out.echo.push(String(error)); }
  }
  const big = { s: "x".repeat(1024 * 1024) };
  out.ascii = same(await api.invoke("echo", big), big);
  // Around the size where a message starts to go in pieces.
  out.edges = [];
  for (const length of [65526, 65527, 65528, 65529, 65530]) {
    const args = { s: "\u{1F600}".repeat(length / 2 | 0) + "y".repeat(length % 2) };
    try { out.edges.push(same(await api.invoke("echo", args), args)); } catch (error) { out.edges.push(String(error)); }
  }
  const text = mixed(5, 30000);
  try { await api.invoke("fail", { text }); out.bigError = "resolved"; } catch (error) { out.bigError = error === text; }
  const channel = window.webkit.messageHandlers.mbInvoke;
  out.forged = {};
  for (const [name, message] of [["numbers", [1, 2]], ["empty", []], ["object", { a: "x" }],
                                 ["noToken", ["0\necho\n", "{}"]], ["number", 7],
                                 ["sparse", Object.assign([], { 1000000: "x" })]]) {
    try { out.forged[name] = await channel.postMessage(message); } catch (error) { out.forged[name] = "threw " + error; }
  }
  await api.invoke("report", out);
})().catch((error) => window.__MARROWBAY__.invoke("report", { crashed: String(error) }));
"""


class LargeInvoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.NamedTemporaryFile("w", suffix=".js") as script:
            script.write(PAGE)
            script.flush()
            done = subprocess.run([DRIVER, "main", script.name], capture_output=True, timeout=PROGRAM_STUCK_AFTER)
        if done.returncode != 0:
            raise AssertionError(f"driver ended with {done.returncode}: {done.stderr.decode(errors='replace')}")
        cls.out = json.loads(done.stdout.decode().strip().splitlines()[-1])

    def test_large_values_come_back_unchanged(self):
        self.assertNotIn("crashed", self.out)
        self.assertEqual(self.out["echo"], [True] * 9)
        self.assertEqual(self.out["edges"], [True] * 5)
        self.assertIs(self.out["ascii"], True)

    def test_large_rejection_text_arrives_whole(self):
        self.assertIs(self.out["bigError"], True)

    def test_forged_messages_are_refused(self):
        for name, reply in self.out["forged"].items():
            with self.subTest(message=name):
                self.assertEqual(reply, "einvalid invoke message")


if __name__ == "__main__":
    unittest.main()
