"""An agent that stops reading its input: the host keeps serving the desktop,
keeps every message for it in order, and can still end it."""

import json
import os
import unittest

from agent_harness import process_exists, wait_for
from test_channel import answer_reports, started
from x_windows import x_windows_named

LARGE = 2 * 1024 * 1024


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
        if not wait_for(lambda: os.path.exists(report), timeout=5):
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
        self.assertTrue(wait_for(self.pipe_full, timeout=20), "the pipe never filled")

    def test_main_thread_requests_are_served_and_every_message_arrives_in_order(self):
        self.stall_with_a_large_call()
        # Each title change runs on the main thread, which then answers it.
        titles = ["stalled-%d" % n for n in range(3)]
        for n, title in enumerate(titles):
            self.agent.send({"type": "host", "id": 500 + n, "method": "window-op",
                             "args": {"window": "main", "op": "title", "title": title}})
            self.assertTrue(wait_for(lambda: x_windows_named(title), timeout=10), "title %s never shown" % title)
        self.agent.send({"type": "event", "value": {"do": "call", "method": "after", "args": {"n": 1}}})

        self.agent.command("resume-reading")
        order = []
        outcome = None
        while outcome is None or "after" not in order:
            message = self.agent.read(timeout=30)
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
        self.assertTrue(wait_for(lambda: not process_exists(pid), timeout=10), "the stalled agent still runs")
        # The page hears of it and starts a new agent service.
        agent = self.host.accept_agent(timeout=20)
        self.assertEqual(agent.read()["type"], "bootstrap")
        stopped = answer_reports(agent, "saw-event")
        agent.close()
        self.assertEqual(stopped["args"]["event"], "pinewell-service-stopped")


if __name__ == "__main__":
    unittest.main()
