"""A page that is behind holds nothing up and loses nothing while the budget
has room: with thousands of the agent's events waiting for a slow page, a
host request and an event for another window are carried out before the
slow page has run half of them, and the slow page still gets every one in
order; a page that pauses for longer than the stall time loses none."""
import unittest

from desktop_session import Session, wait_for
from test_page_events import dropped_for, event_lines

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


if __name__ == "__main__":
    unittest.main()
