"""An agent that writes faster than the host can act on its lines: cheap
host requests, then 64 KiB events. The host holds the agent back instead of
queueing what it wrote, and every request is answered; the page, which runs
its events, gets every one at its own pace, none dropped: the host's memory
stays near where it stood before the flood."""

import json
import os
import re
import sys
import time
import unittest

from agent_harness import Host, rss_kib, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
# Generous: a host that queues what it reads grows by well over a gigabyte.
GROWTH_LIMIT_KIB = 200 * 1024


class Flood(unittest.TestCase):
    def test_a_flood_is_held_back_and_every_event_is_run_or_counted(self):
        host = Host("flood", agent=os.path.join(HERE, "flooding_agent.py"))
        folder = host.agent_dir
        noted = lambda name: os.path.exists(os.path.join(folder, name))  # noqa: E731

        def read(name):
            with open(os.path.join(folder, name)) as f:
                return json.load(f)

        try:
            host.start()
            pid = host.process.pid
            self.assertTrue(wait_for(lambda: noted("flood-start"), timeout=120), host.stderr())
            before = rss_kib(pid)
            peak = before
            for done in ("host-done", "events-done"):
                while not noted(done):
                    peak = max(peak, rss_kib(pid))
                    self.assertLess(peak - before, GROWTH_LIMIT_KIB,
                                    "the host grew from %d to %d KiB under the flood" % (before, peak))
                    time.sleep(0.05)
                print("host VmRSS %d KiB before the flood, at most %d KiB until %s"
                      % (before, peak, done), file=sys.stderr)
                if done == "host-done":
                    self.assertTrue(wait_for(lambda: noted("host-answered"), timeout=300))
                    self.assertEqual(read("host-answered")["answered"], read("host-done")["sent"],
                                     "host requests lost")
            sent = read("events-done")["sent"]
            # Every event reached the page, once it has run what it held.
            dropped = lambda: sum(int(n) for n in re.findall(  # noqa: E731
                r"Dropped (\d+) events for the window `main`: ", host.stderr()))
            wait_for(lambda: read("page-count")["count"] + dropped() == sent)
            print("%d events sent, %d dropped" % (sent, dropped()), file=sys.stderr)
            self.assertEqual((read("page-count")["count"], dropped()), (sent, 0))
        finally:
            host.close()


if __name__ == "__main__":
    unittest.main()
