"""An agent that stops reading its input: the host keeps serving the desktop,
keeps every message for it in order, and can still end it."""

import json
import os
import signal
import sys
import time
import unittest

from agent_harness import process_exists, rss_kib, status_kib, wait_for
from test_channel import answer_reports, started
from x_windows import x_windows_named

LARGE = 2 * 1024 * 1024
BOUND_MIB = 256  # what may wait unwritten for one agent
STOPPED = "The agent service stopped. Saved work is retained."
QUEUED = 200000
SAMPLE = 2000  # of them, performed to tell how long all would take
FLOOD_MIB = 400


def peak_kib(pid):
    """The process's highest resident memory so far in KiB."""
    return status_kib(pid, "VmHWM")


def host_requests(count, method, first_id=1000):
    """`count` host request lines in one piece."""
    return b"".join(b'{"type":"host","id":%d,"method":"%s","args":null}\n' % (first_id + n, method.encode())
                    for n in range(count))


class StalledAgent(unittest.TestCase):
    def setUp(self):
        self.host, self.agent = started("stall")

    def tearDown(self):
        self.agent.close()
        self.host.close()

    def pipe_full(self):
        """True once the agent's input pipe holds all it can."""
        report = os.path.join(self.host.root, "unread")
        if os.path.exists(report):
            os.unlink(report)
        self.agent.command("unread " + report)
        if not wait_for(lambda: os.path.exists(report)):
            return False
        with open(report) as f:
            unread, capacity = (int(n) for n in f.read().split())
        # Whole pages: a partly filled first one may leave some room.
        return unread > capacity - os.sysconf("SC_PAGE_SIZE")

    def stall_with_a_large_call(self):
        """The agent stops reading and the page sends it 2 MiB; returns once
        the pipe is full and the host is still writing."""
        self.agent.command("stop-reading")
        self.agent.send({"type": "event", "value": {"do": "large", "method": "large", "size": LARGE}})
        self.assertTrue(wait_for(self.pipe_full), "the pipe never filled")

    def test_main_thread_requests_are_served_and_every_message_arrives_in_order(self):
        self.stall_with_a_large_call()
        # Each title change runs on the main thread, which then answers it.
        titles = ["stalled-%d" % n for n in range(3)]
        for n, title in enumerate(titles):
            self.agent.send({"type": "host", "id": 500 + n, "method": "window-op",
                             "args": {"window": "main", "op": "title", "title": title}})
            self.assertTrue(wait_for(lambda: x_windows_named(title)), "title %s never shown" % title)
        self.agent.send({"type": "event", "value": {"do": "call", "method": "after", "args": {"n": 1}}})

        self.agent.command("resume-reading")
        order = []
        outcome = None
        while outcome is None or "after" not in order:
            message = self.agent.read()
            if message.get("type") == "host-result":
                order.append(message["id"])
            if message.get("type") != "invoke":
                continue
            self.agent.send({"type": "result", "id": message["id"], "value": True})
            if message["method"] in ("large", "after"):
                order.append(message["method"])
            if message["method"] == "large":
                self.assertEqual(message["args"], {"s": "x" * LARGE})
            if message["method"] == "call-outcome" and message["args"]["method"] == "large":
                outcome = message["args"]
        # The large call went first, the answers as their requests ran, the
        # call made after them last.
        self.assertEqual(order, ["large", 500, 501, 502, "after"])
        self.assertEqual(outcome, {"method": "large", "ok": True, "value": True})

    def test_an_agent_that_ends_its_output_while_stalled_is_ended(self):
        pid = self.agent.start_info()["pid"]
        self.stall_with_a_large_call()
        self.agent.command("close-stdout")
        self.assertTrue(wait_for(lambda: not process_exists(pid)), "the stalled agent still runs")
        # The page hears of it and starts a new agent service.
        agent = self.host.accept_agent()
        self.assertEqual(agent.read()["type"], "bootstrap")
        stopped = answer_reports(agent, "saw-event")
        agent.close()
        self.assertEqual(stopped["args"]["event"], "pinewell-service-stopped")

    def test_an_agent_that_stops_reading_and_floods_is_cut_off_past_the_bound(self):
        pid = self.agent.start_info()["pid"]
        host_pid = self.host.process.pid
        # Page calls the agent has read and not answered.
        self.agent.send({"type": "event", "value": {"do": "burst", "method": "held", "count": 16}})
        for _ in range(16):
            answer_reports(self.agent, "held")
        self.agent.command("stop-reading")
        before = rss_kib(host_pid)
        # Each answer names the unknown method, 1 MiB long: 400 MiB of answers
        # for an agent that reads none of them.
        method = "m" * (1 << 20)
        try:
            for n in range(FLOOD_MIB):
                self.agent.send({"type": "host", "id": 1000 + n, "method": method, "args": None})
        except OSError:
            pass  # the agent was ended under the flood
        self.assertTrue(wait_for(lambda: not process_exists(pid)), "the agent was never cut off")
        peak = peak_kib(host_pid)

        # The page hears that the service stopped and starts a new one, which
        # then gets the page's reports.
        agent = self.host.accept_agent()
        self.assertEqual(agent.read()["type"], "bootstrap")
        outcome = answer_reports(agent, "burst-outcome")["args"]
        stopped = answer_reports(agent, "saw-event")["args"]
        agent.close()
        growth_mib = (peak - before) // 1024
        print("host VmRSS before the flood %d KiB, VmHWM after it %d KiB: at most %d MiB more with %d MiB of "
              "answers unread (bound %d MiB)" % (before, peak, growth_mib, FLOOD_MIB, BOUND_MIB), file=sys.stderr)
        self.assertEqual(stopped["event"], "pinewell-service-stopped")
        self.assertEqual(outcome, {"fulfilled": 0, "rejected": [STOPPED] * 16})
        self.assertEqual(self.host.stderr().count("Disconnected the agent service: "), 1, self.host.stderr())
        self.assertIn("Disconnected the agent service: it left more than 256 MiB of messages unread.\n",
                      self.host.stderr())
        # The bound plus the requests in hand and the allocator's slack; the
        # whole flood kept would exceed it.
        self.assertLess(growth_mib, BOUND_MIB + 96)
        self.assertTrue(self.host.running())

    def test_an_end_signal_ends_the_host_and_its_agent_behind_a_long_queue(self):
        pid = self.agent.start_info()["pid"]
        # What the queue would take, on this machine as busy as it is now.
        performing = self.seconds_to_perform(SAMPLE) * QUEUED / SAMPLE
        self.agent.command("stop-reading")
        # Requests for the main thread, far more than it performs in a few
        # seconds; the agent has written them all once this returns.
        self.agent.write_raw(host_requests(QUEUED, method="window-geometry"))
        time.sleep(0.5)
        sent = time.monotonic()
        self.host.process.send_signal(signal.SIGTERM)
        status = self.host.process.wait(120)
        took = time.monotonic() - sent
        agent_gone = wait_for(lambda: not process_exists(pid))
        print("host ended %.2f s after SIGTERM with %d requests queued, which take about %.0f s"
              % (took, QUEUED, performing), file=sys.stderr)
        self.assertEqual(status, -signal.SIGTERM)
        self.assertTrue(agent_gone, "the agent outlived its host")
        # A second or two; the queue takes far longer.
        self.assertLess(took, max(5.0, performing / 4))

    def seconds_to_perform(self, count):
        """Seconds the host takes now to perform `count` main-thread requests
        and answer them."""
        first = 1 << 40
        started = time.monotonic()
        self.agent.write_raw(host_requests(count, method="window-geometry", first_id=first))
        while self.agent.read().get("id") != first + count - 1:
            pass
        return time.monotonic() - started


if __name__ == "__main__":
    unittest.main()
