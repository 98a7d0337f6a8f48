"""The host under an address-space limit (`ulimit -v`, `prlimit --as`): the
web engine reserves large areas of address space at start, in the host and
in every web process, which inherits the limit. Under a limit it cannot run
with, the start fails in words that name the limit, on standard error and in
the failed-start box; under one it can, the host starts and its pages run."""

import resource
import unittest

from agent_harness import Host
from desktop_session import FRONTEND, Session, wait_for
from x_windows import x_windows_named

GIB = 1 << 30
FAILED_TITLE = "Marrowbay \u00b7 Startup failed"


def address_space_limit(size):
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (size, size))


class TooLowALimit(unittest.TestCase):
    def test_the_start_fails_with_a_message_that_names_the_limit(self):
        for gib in (4, 16, 41):
            with self.subTest(gib=gib):
                host = Host("as-%d" % gib, frontend=FRONTEND)
                try:
                    host.start(preexec_fn=address_space_limit(gib * GIB))
                    said = wait_for(lambda: "Could not start" in host.stderr() or not host.running())
                    self.assertTrue(said, "no word within 60 s; host running")
                    self.assertIn("Could not start Marrowbay: the address-space limit (ulimit -v) is %d GiB" % gib,
                                  host.stderr(), "host %s" % ("running" if host.running() else
                                                              "ended with %s" % host.process.poll()))
                    self.assertTrue(wait_for(lambda: x_windows_named(FAILED_TITLE)),
                                    "no box titled with the failed start")
                    self.assertTrue(host.running())  # the box stays until the user closes it
                finally:
                    host.close()


# What needs the most address space of the heavy pages measured: every
# memory reserves its whole maximum. Little of it is touched.
GROW_16_MEMORIES = """const kept = [];
for (let k = 0; k < 16; ++k) {
  const memory = new WebAssembly.Memory({initial: 1, maximum: 65536});
  memory.grow(4095);
  const bytes = new Uint8Array(memory.buffer);
  for (let i = 0; i < bytes.length; i += 65536) bytes[i] = 1;
  kept.push(memory);
}
window.kept = kept;
return kept.length;"""


class TheLeastLimitTheHostStartsUnder(unittest.TestCase):
    def test_the_host_starts_and_a_heavy_page_runs(self):
        s = Session("as-enough", preexec_fn=address_space_limit(42 * GIB))
        try:
            s.open_window("main")
            s.open_window("pet-1", {"width": 64, "height": 64})
            self.assertEqual(s.js("pet-1", "return 6 * 7;"), ("ok", 42))
            self.assertEqual(s.js("pet-1", GROW_16_MEMORIES), ("ok", 16))
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
