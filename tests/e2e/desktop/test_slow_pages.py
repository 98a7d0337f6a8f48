"""A page that is behind holds nothing up and loses nothing while the budget
has room: with thousands of the agent's events waiting for a slow page, a
host request and an event for another window are carried out before the
slow page has run half of them, and the slow page still gets every one in
order; a page that pauses for longer than the stall time loses none. An
agent that ends while a slow page keeps the budget full is reaped at once,
and the main page hears of it and starts a new one, whichever page is slow."""
import fcntl
import os
import signal
import struct
import sys
import termios
import threading
import time
import unittest

from desktop_session import Session, wait_for
from test_page_events import BUDGET_MIB, dropped_for, event_lines

BURST = 10000
PET = "pet-slow"

# Counts "pace/tick" events in order, spending `busy` ms on each, and tells
# the agent its count ("progress") every 500 events.
COUNTING = """window.got = [];
    window.busy = %d;
    if (!window.pacing) window.pacing = api.listen("pace/tick", (e) => {
      const until = performance.now() + window.busy;
      while (performance.now() < until) {}
      got.push(e.payload.n);
      if (got.length %% 500 === 0) call("progress", { n: got.length });
    });
    await window.pacing;
    return 1;"""
# Busy for 4 s, past the stall time, from the next turn of its loop.
PAUSE = ("setTimeout(() => { const until = performance.now() + 4000; while (performance.now() < until) {} }, 0);"
         " return 1;")


def is_progress(message):
    return message.get("type") == "invoke" and message.get("method") == "progress"


class SlowPages(unittest.TestCase):
    def setUp(self):
        self.s = Session("slow-pages")
        self.addCleanup(self.s.close)
        self.s.open_window("main")
        self.s.open_window(PET)

    def progress(self):
        """The highest count the slow page has told so far."""
        return max([m["args"]["n"] for m in self.s.seen if is_progress(m)], default=0)

    def told_all_or_dropped(self):
        """Reads the host's messages for a while; True once the slow page has
        told it ran the whole burst or the host says it dropped some."""
        if self.progress() < BURST:
            try:
                self.s.next(lambda m: is_progress(m) and m["args"]["n"] >= BURST, timeout=2)
            except TimeoutError:
                pass
        return self.progress() >= BURST or "Dropped" in self.s.host.stderr()

    def all_run_in_order(self):
        got = lambda: self.s.js(PET, "return got.length;")  # noqa: E731
        self.assertTrue(wait_for(self.told_all_or_dropped, 600), "the slow page told %d" % self.progress())
        self.assertNotIn("Dropped", self.s.host.stderr())
        self.assertEqual(got(), ("ok", BURST))
        self.assertEqual(self.s.js(PET, "return got.every((n, i) => n === i);"), ("ok", True))

    def test_a_request_and_another_window_are_served_before_a_slow_page_catches_up(self):
        self.assertEqual(self.s.js(PET, COUNTING % 5), ("ok", 1))
        request_id = 9001
        self.s.agent.write_raw(event_lines(PET, range(BURST), "pace/tick", pad=1000)
                               + b'{"type":"host","id":%d,"method":"window-geometry","args":{"window":"main"}}\n'
                               % request_id)
        tag = self.s.js_start("main", "return 7;")
        reply = self.s.next(lambda m: m.get("type") == "host-result" and m.get("id") == request_id, timeout=600)
        self.assertGreater(reply["value"]["width"], 0)
        self.assertEqual(self.s.js_wait(tag, timeout=600), ("ok", 7))
        # Both waited for nothing: the slow page had not run half its backlog.
        self.assertLess(self.progress(), BURST // 2, "served only once the slow page had caught up")
        self.all_run_in_order()

    def test_a_page_that_pauses_past_the_stall_time_loses_nothing(self):
        self.assertEqual(self.s.js(PET, COUNTING % 0), ("ok", 1))
        self.assertEqual(self.s.js(PET, PAUSE), ("ok", 1))
        self.s.agent.write_raw(event_lines(PET, range(BURST), "pace/tick", pad=1000))
        self.all_run_in_order()
        self.assertEqual(dropped_for(self.s.host.stderr(), PET), 0)


def output_pipe_full(pid):
    """True once the standard output pipe of `pid` holds all it can: its
    reader has stopped reading."""
    try:
        fd = os.open("/proc/%d/fd/1" % pid, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        unread = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
        capacity = fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)
    finally:
        os.close(fd)
    # Whole pages: a partly filled last one may leave some room.
    return unread > capacity - os.sysconf("SC_PAGE_SIZE")


def reaped(pid):
    """True once the process is reaped (a zombie still has its /proc entry)."""
    return not os.path.exists("/proc/%d" % pid)


class AgentEndsBehindASlowPage(unittest.TestCase):
    """The agent is killed while a page that spends 20 ms on each event keeps
    the budget full: the page has far more waiting than it runs in minutes,
    and the host has stopped reading the agent's output."""

    # More tiny events than the budget holds (each costs under 300 bytes).
    TINY = BUDGET_MIB * 1024 * 1024 // 300 + 20000
    REAPED_WITHIN = 5.0
    RESTARTED_WITHIN = 10.0

    def test_the_end_is_heard_at_once_and_the_main_page_restarts_the_agent(self):
        for slow in (PET, "main"):
            with self.subTest(slow=slow):
                s = Session("ends-behind")
                try:
                    self.kill_behind(s, slow)
                finally:
                    s.close()

    @staticmethod
    def flood(s, data, chunk=64 * 1024):
        """Writes `data` as the agent, a chunk at a time, on a thread of its
        own; returns a function that tells how many chunks went through."""
        done = [0]

        def write():
            try:
                for start in range(0, len(data), chunk):
                    s.agent.write_raw(data[start:start + chunk])
                    done[0] += 1
            except OSError:
                pass  # the agent was killed
        threading.Thread(target=write, daemon=True).start()
        return lambda: done[0]

    def kill_behind(self, s, slow):
        s.open_window("main")
        if slow != "main":
            s.open_window(slow)
        self.assertEqual(s.restart_when_stopped(), ("ok", 1))
        self.assertEqual(s.js(slow, COUNTING % 20), ("ok", 1))
        pid = s.agent.start_info()["pid"]
        sent = self.flood(s, event_lines(slow, range(self.TINY), "pace/tick"))

        def held():
            """True once the host has stopped reading: the agent's pipe is
            full, and none of the flood got through for a second."""
            before = sent()
            if not output_pipe_full(pid):
                return False
            time.sleep(1)
            return sent() == before and output_pipe_full(pid)
        self.assertTrue(wait_for(held), "the host never stopped reading")
        os.kill(pid, signal.SIGKILL)
        killed = time.monotonic()
        self.assertTrue(wait_for(lambda: reaped(pid), self.REAPED_WITHIN),
                        "the agent was not reaped within %.0f s" % self.REAPED_WITHIN)
        reaped_after = time.monotonic() - killed
        try:
            agent = s.host.accept_agent(max(0.1, killed + self.RESTARTED_WITHIN - time.monotonic()))
        except TimeoutError:
            self.fail("no new agent within %.0f s of the kill" % self.RESTARTED_WITHIN)
        restarted_after = time.monotonic() - killed
        try:
            self.assertEqual(agent.read()["type"], "bootstrap")
            outcome = agent.read_until(lambda m: m.get("type") == "invoke" and m.get("method") == "restart-outcome")
            self.assertEqual(outcome["args"], {"ok": True, "value": None})
            # The new agent's event waits behind none of what the old one left
            # for the slow page, only behind the few the page was handed.
            agent.send({"type": "event", "window": slow, "value": {"do": "js", "tag": 1, "code": "return got.length;"}})
            try:
                ran = agent.read_until(lambda m: m.get("type") == "invoke" and m.get("method") == "js-result",
                                       timeout=60)
            except TimeoutError:
                self.fail("the new agent's event waited behind what the old one left for the slow page")
            self.assertTrue(ran["args"]["ok"], ran["args"])
            self.assertLess(ran["args"]["value"], self.TINY // 10)
            self.assertTrue(wait_for(lambda: dropped_for(s.host.stderr(), slow) > 0),
                            "what the old agent left waiting was not counted:\n" + s.host.stderr())
        finally:
            agent.close()
        print("slow %s: reaped %.2f s, restarted %.2f s after the kill; %d events dropped"
              % (slow, reaped_after, restarted_after, dropped_for(s.host.stderr(), slow)), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
