"""Events all day long: tens of thousands of events of a few KiB, each
delivered to the page, leave the host's memory flat after a warm-up."""

import sys
import unittest

from agent_harness import rss_kib
from test_channel import started

EVENTS = 40000
BATCH = 1000
WARM_UP = 10000
PAD = "x" * 4096


class EventSoak(unittest.TestCase):
    def test_delivered_events_leave_the_host_memory_flat(self):
        host, agent = started("soak")
        try:
            pid = host.process.pid
            sent = 0
            warm = None
            while sent < EVENTS:
                for _ in range(BATCH):
                    sent += 1
                    agent.send({"type": "event", "channel": "soak/tick", "window": "main",
                                "value": {"n": sent, "last": sent % BATCH == 0, "pad": PAD}})
                # The page has had every event so far: nothing waits in a queue.
                count = agent.read_until(lambda m: m.get("type") == "invoke" and m.get("method") == "soak-count")
                agent.send({"type": "result", "id": count["id"], "value": True})
                self.assertEqual(count["args"]["count"], sent)
                if sent == WARM_UP:
                    warm = rss_kib(pid)
            end = rss_kib(pid)
            sent_kib = (EVENTS - WARM_UP) * len(PAD) // 1024
            print("host VmRSS after %d events: %d KiB; after %d: %d KiB (growth %d KiB for %d KiB of payloads)"
                  % (WARM_UP, warm, EVENTS, end, end - warm, sent_kib), file=sys.stderr)
            # A payload kept per event would grow by more than sent_kib; a busy
            # machine's allocator noise stays well under a quarter of it.
            self.assertLess(end - warm, sent_kib // 4)
        finally:
            agent.close()
            host.close()


if __name__ == "__main__":
    unittest.main()
