"""Events as large as the channel allows: what the host holds for pages that
do not run them stays within the documented figure and comes back once they
are gone, and a large event kept for a page in a dialog runs once the dialog
is dismissed, whatever other windows were sent meanwhile."""
import sys
import time
import unittest

from agent_harness import rss_kib, status_kib
import subprocess

from desktop_session import Session, dropped_lines, wait_for, xdotool

MIB = 1024 * 1024
LINE_MIB = 64
# What the host may hold for pages' events (docs/agent-protocol.md): the
# budget or one line, whichever is more, waiting; one line on its way in;
# and the web engine's three copies of the one large event in its hands.
WAITING_MIB = LINE_MIB
PEAK_MIB = WAITING_MIB + LINE_MIB + 3 * LINE_MIB
# On two busy cores the engine may still hold its copies when the stall time
# since the hand-off is up and the next line comes in: one line more.
SLOW_ENGINE_MIB = LINE_MIB
# The windows' own churn and the allocator's, beside it.
SLACK_MIB = 48
# Small events sent at once after a large one.
SMALL_EVENTS = 5
# "Within a few MiB of before" once the windows are gone.
BACK_MIB = 16

ALERT = 'setTimeout(() => alert("held"), 0); return 1;'
# The page says so just before its dialog opens, once this call is back.
LATE_ALERT = 'setTimeout(() => { call("alert-opens", {}); alert("held"); }, 300); return 1;'
# Counts the "big/tick" events the page runs, with the size of each.
COUNTING = """window.sizes = [];
    if (!window.counting) window.counting = api.listen("big/tick", (e) => sizes.push(e.payload.length));
    await window.counting; return 1;"""


def big_event(window, size):
    """One "big/tick" event whose line is `size` bytes with its line feed."""
    head = b'{"type":"event","window":"%s","channel":"big/tick","value":"' % window.encode()
    tail = b'"}\n'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def payload(line):
    """The length of the string an event line carries."""
    return len(line) - line.index(b'"value":"') - len(b'"value":"') - len(b'"}\n')


def reset_peak(pid):
    """The process's highest resident memory starts again from what it holds now."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def visible_windows_named(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           capture_output=True, text=True).stdout
    return [int(w) for w in found.split()]



class LargeEvents(unittest.TestCase):
    def setUp(self):
        self.s = Session("large-events")
        self.addCleanup(self.s.close)
        self.s.open_window("main")

    def dismiss_alert_of_main(self):
        # The pets are titled as the main window: Return in each, and only the
        # main page has a dialog to answer.
        for window in visible_windows_named("Marrowbay"):
            xdotool("windowfocus", "--sync", window)
            xdotool("key", "Return")

    def test_a_kept_large_event_runs_once_its_dialog_is_dismissed(self):
        # Up to half the budget a page in a dialog keeps its event while
        # another window gets one as large; a larger one is dropped and
        # counted once another page needs the room (docs/agent-protocol.md).
        self.s.open_window("pet-1")
        for mib, kept in ((16, True), (LINE_MIB, False)):
            with self.subTest(mib=mib):
                for label in ("main", "pet-1"):
                    self.assertEqual(self.s.js(label, COUNTING), ("ok", 1))
                self.assertEqual(self.s.js("main", ALERT), ("ok", 1))
                seen = len(self.s.host.stderr())
                news = lambda: self.s.host.stderr()[seen:]  # noqa: E731
                events = {label: big_event(label, mib * MIB) for label in ("main", "pet-1")}
                self.assertTrue(self.s.written(events["main"] + events["pet-1"]), "the agent's write never returned")
                self.assertTrue(wait_for(lambda: self.s.js("pet-1", "return sizes;") == ("ok", [payload(events["pet-1"])])))
                # Then the other page needs room: small events sent at once,
                # so that it holds one when the next comes.
                self.assertTrue(self.s.written(b"".join(big_event("pet-1", len(big_event("pet-1", 0)) + 1)
                                                        for _ in range(SMALL_EVENTS))))
                self.assertTrue(wait_for(lambda: self.s.js("pet-1", "return sizes;")
                                         == ("ok", [payload(events["pet-1"])] + [1] * SMALL_EVENTS)))
                self.dismiss_alert_of_main()
                ran = lambda: self.s.js("main", "return sizes;")  # noqa: E731
                if kept:
                    self.assertTrue(wait_for(lambda: ran() == ("ok", [payload(events["main"])])), news())
                    self.assertEqual(dropped_lines(news(), "main"), [])
                else:
                    self.assertTrue(wait_for(lambda: dropped_lines(news(), "main")), news())
                    self.assertEqual(dropped_lines(news(), "main"), [1])
                    self.assertEqual(ran(), ("ok", []))
                self.assertNotIn("did not run an event", news())

    def test_large_events_for_stuck_windows_stay_within_the_figure_and_come_back(self):
        # A dialog opened while the call that began it is out (the page holds
        # it), or once that call is back (the page holds nothing, so its
        # first large event is handed on at once); the agent's lines one by
        # one, or all in one write, so the reader has the next one at hand
        # while one is handed on, and while another page keeps one.
        during, after = "during the call", "after the call"
        for n, (hows, at_once) in enumerate((([during] * 2, False), ([after] * 2, False), ([after] * 4, True),
                                             ([during, after], True))):
            with self.subTest(hows=hows, at_once=at_once):
                windows = [("pet-%d-%d" % (n, i), how) for i, how in enumerate(hows)]
                self.stuck_windows_sent_large_events(windows, at_once)

    def stuck_windows_sent_large_events(self, windows, at_once):
        labels = [label for label, _ in windows]
        for label, how in windows:
            self.s.open_window(label)
            self.assertEqual(self.s.js(label, COUNTING), ("ok", 1))
            if how == "during the call":
                self.assertEqual(self.s.js(label, ALERT), ("ok", 1))
            else:
                self.assertEqual(self.s.js(label, LATE_ALERT), ("ok", 1))
                self.s.next(lambda m: m.get("type") == "invoke" and m.get("method") == "alert-opens"
                            and m.get("window") == label)
        pid = self.s.host.process.pid
        time.sleep(1)
        before = rss_kib(pid)
        # The kernel's own highest mark: a moment's copy counts, however short.
        reset_peak(pid)
        lines = [big_event(label, LINE_MIB * MIB) for _ in range(3) for label in labels]
        for chunk in ([b"".join(lines)] if at_once else lines):
            self.assertTrue(self.s.written(chunk), "the agent's write never returned")
        # The host answers at once: what it holds is in place.
        self.assertEqual(self.s.host_request("window-geometry", {"window": "main"})[0], "value")
        held = rss_kib(pid)
        peak = status_kib(pid, "VmHWM")
        for label in labels:
            self.assertEqual(self.s.host_request("window-op", {"window": label, "op": "destroy"}), ("value", True))
        back = lambda: (rss_kib(pid) - before) / 1024.0  # noqa: E731
        wait_for(lambda: back() < BACK_MIB, timeout=30)
        print("%s%s: host VmRSS %d KiB before; +%.1f MiB at most, +%.1f MiB held, +%.1f MiB once the windows are gone"
              % (", ".join(how for _, how in windows), ", at once" if at_once else "", before,
                 (peak - before) / 1024.0, (held - before) / 1024.0, back()), file=sys.stderr)
        # At rest no line is on its way in: what waits alone, the budget or one line.
        self.assertLess((held - before) / 1024.0, WAITING_MIB + SLACK_MIB)
        self.assertLess((peak - before) / 1024.0, PEAK_MIB + SLOW_ENGINE_MIB + SLACK_MIB)
        self.assertLess(back(), BACK_MIB)


if __name__ == "__main__":
    unittest.main()
