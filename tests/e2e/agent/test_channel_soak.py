"""A minute and more of an untidy agent: valid, erroneous, duplicate and late
answers, junk lines, lines split across writes, event floods, bursts of host
requests and short stalls of its reading, while the page keeps 16 calls in
flight. The host answers every call and request, its memory stays where it
stood after a warm-up of the same mix, and when the agent leaves with calls
pending the page starts the service again."""

import json
import random
import sys
import time
import unittest

from agent_harness import rss_kib
from test_channel import answer_reports, started

WARM_UP = 20.0  # seconds of the mix before the memory is first read
MEASURED = 45.0  # seconds of the mix after it
IN_FLIGHT = 16
STOPPED = "The agent service stopped. Saved work is retained."
JUNK = [b"\n", b"   \n", b"42\n", b"not json\n", b'{"type":7}\n', b'{"type":"other"}\n', b"[1,2\n",
        b'{"type":"result"}\n', b'{"type":"result","id":"x","value":1}\n', b'{"type":"host","id":-1}\n',
        b'{"type":"event","channel":"bad name!"}\n']


def line(message):
    return json.dumps(message, separators=(",", ":")).encode() + b"\n"


class SoakAgent:
    """Plays the agent: answers the page's calls in every way the mix allows
    and keeps the figures of its host requests."""

    def __init__(self, agent, seed):
        self.agent = agent
        self.random = random.Random(seed)
        self.late = []  # (due, answer line) of calls answered later
        self.answered = []  # answer lines already sent, for duplicates long after
        self.sent_at = {}  # host request id -> when it went out
        self.latencies = []  # seconds from request to answer, outside stalls
        self.stalls = []  # (start, end) of the agent's pauses in reading
        self.next_host_id = 1_000_000
        self.calls = 0
        self.events = 0
        self.untidy = {"error": 0, "duplicate": 0, "late": 0, "split": 0, "junk": 0}

    def write(self, data):
        # A line split across writes now and then: the host must join them.
        if len(data) > 8 and self.random.random() < 0.2:
            cut = self.random.randrange(1, len(data) - 1)
            self.agent.write_raw(data[:cut])
            self.agent.write_raw(data[cut:])
            self.untidy["split"] += 1
        else:
            self.agent.write_raw(data)

    def answer(self, message):
        if message.get("type") == "host-result":
            sent = self.sent_at.pop(message["id"], None)
            if sent is not None:
                now = time.monotonic()
                if not any(start < now and end > sent for start, end in self.stalls):
                    self.latencies.append(now - sent)
            return
        if message.get("type") != "invoke":
            return
        if message["method"] != "soak":
            self.write(line({"type": "result", "id": message["id"], "value": True}))
            return
        self.calls += 1
        k = message["args"]["k"]
        if self.random.random() < 0.05:
            self.agent.write_raw(self.random.choice(JUNK))
            self.untidy["junk"] += 1
        roll = self.random.random()
        if roll < 0.1:
            answer = line({"type": "result", "id": message["id"], "error": "e%d" % k})
            self.untidy["error"] += 1
        else:
            answer = line({"type": "result", "id": message["id"], "value": {"k": k}})
        if roll > 0.88:
            self.late.append((time.monotonic() + self.random.uniform(0.2, 1.5), answer))
            self.untidy["late"] += 1
            return
        self.write(answer)
        if roll > 0.8:
            # Again at once with another value, which the page must never see.
            self.write(line({"type": "result", "id": message["id"], "value": {"k": -1}}))
            self.untidy["duplicate"] += 1
        self.answered.append(answer)

    def answer_late(self, everything=False):
        now = time.monotonic()
        due = [answer for when, answer in self.late if everything or when <= now]
        self.late = [(when, answer) for when, answer in self.late if not (everything or when <= now)]
        for answer in due:
            self.write(answer)
            self.answered.append(answer)
        # An answer to a call settled long ago goes nowhere.
        if self.answered and self.random.random() < 0.3:
            self.agent.write_raw(self.random.choice(self.answered))
            self.untidy["duplicate"] += 1
        del self.answered[:-200]

    def pump(self, seconds):
        """Reads and answers the host's lines for `seconds`."""
        until = time.monotonic() + seconds
        while True:
            left = until - time.monotonic()
            if left <= 0:
                return
            try:
                message = self.agent.read(timeout=min(left, 0.05))
            except TimeoutError:
                message = None
            if message is not None:
                self.answer(message)
            self.answer_late()

    def host_burst(self, count):
        lines = []
        for _ in range(count):
            self.next_host_id += 1
            if self.random.random() < 0.5:
                lines.append(line({"type": "host", "id": self.next_host_id, "method": "window-geometry",
                                   "args": {"window": "main"}}))
            else:
                lines.append(line({"type": "host", "id": self.next_host_id, "method": "soak-unknown", "args": None}))
            self.sent_at[self.next_host_id] = time.monotonic()
        self.agent.write_raw(b"".join(lines))

    def event_flood(self, count):
        pad = "e" * 1024
        self.agent.write_raw(b"".join(
            line({"type": "event", "channel": "soak/tick", "window": "main",
                  "value": {"n": n, "last": n == count - 1, "pad": pad}}) for n in range(count)))
        self.events += count

    def stall(self, seconds):
        """Stops reading for `seconds`; the host's lines wait for it."""
        start = time.monotonic()
        self.agent.command("stop-reading")
        time.sleep(seconds)
        self.agent.command("resume-reading")
        self.stalls.append((start, time.monotonic() + 0.5))

    def mix(self, seconds):
        until = time.monotonic() + seconds
        step = 0
        while time.monotonic() < until:
            step += 1
            self.pump(0.25)
            if step % 3 == 0:
                self.host_burst(self.random.randrange(20, 60))
            if step % 8 == 0:
                self.event_flood(self.random.randrange(100, 400))
            if step % 12 == 0:
                self.stall(self.random.uniform(0.1, 0.4))

    def settle(self):
        """Answers everything held and lets the host's answers arrive: the same
        state at every measurement."""
        self.answer_late(everything=True)
        deadline = time.monotonic() + 30
        while self.sent_at and time.monotonic() < deadline:
            self.pump(0.2)
        self.pump(1.0)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class ChannelSoak(unittest.TestCase):
    def test_an_untidy_agent_for_a_minute(self):
        host, agent = started("channel-soak")
        try:
            pid = host.process.pid
            soak = SoakAgent(agent, seed=20240611)
            agent.send({"type": "event", "value": {"do": "keep", "method": "soak", "count": IN_FLIGHT}})
            soak.mix(WARM_UP)
            soak.settle()
            warm = rss_kib(pid)
            soak.mix(MEASURED)
            soak.settle()
            end = rss_kib(pid)
            unanswered = len(soak.sent_at)

            # The agent leaves with the page's calls in flight, unanswered.
            leaving = time.monotonic() + 1.0
            while time.monotonic() < leaving:
                try:
                    message = agent.read(timeout=0.05)
                except TimeoutError:
                    continue
                if message.get("type") == "invoke" and message["method"] != "soak":
                    agent.send({"type": "result", "id": message["id"], "value": True})
            agent.command("exit 0")
            agent.close()
            agent = host.accept_agent()
            self.assertEqual(agent.read()["type"], "bootstrap")
            stopped = answer_reports(agent, "saw-event")["args"]
            agent.send({"type": "event", "value": {"do": "tally"}})
            tally = answer_reports(agent, "soak-tally")["args"]

            latencies = soak.latencies
            print("soak: %d page calls answered by the agent (%s), %d events, %d host requests, %d stalls" % (
                soak.calls, soak.untidy, soak.events, len(latencies), len(soak.stalls)), file=sys.stderr)
            print("page tally: issued %d, values %d, errors %d, stopped %d, other %d %s" % (
                tally["issued"], tally["values"], tally["errors"], tally["stopped"], tally["others"],
                tally["other"]), file=sys.stderr)
            print("host requests answered outside stalls: median %.1f ms, 99th percentile %.1f ms, max %.1f ms" % (
                1000 * percentile(latencies, 0.5), 1000 * percentile(latencies, 0.99), 1000 * max(latencies)),
                file=sys.stderr)
            print("host VmRSS after %.0f s warm-up %d KiB, after %.0f s more %d KiB (%+.1f%%)" % (
                WARM_UP, warm, MEASURED, end, 100.0 * (end - warm) / warm), file=sys.stderr)

            self.assertTrue(host.running())
            self.assertEqual(stopped["event"], "pinewell-service-stopped")
            # Every call ended with the agent's value, its error or, for the
            # ones in flight when it left, the stopped text.
            self.assertEqual(tally["others"], 0, tally["other"])
            self.assertEqual(tally["stopped"], IN_FLIGHT)
            self.assertEqual(tally["values"] + tally["errors"] + tally["stopped"], tally["issued"])
            self.assertGreater(tally["errors"], 0)
            self.assertEqual(unanswered, 0, "host requests never answered")
            # Within a second while the agent reads. The 99th percentile: on a
            # loaded two-core machine a rare request can wait out a slow frame.
            self.assertLess(percentile(latencies, 0.99), 1.0)
            # A leak of anything per call, event or request would show here.
            self.assertLess(end, warm * 1.10)
        finally:
            agent.close()
            host.close()


if __name__ == "__main__":
    unittest.main()
