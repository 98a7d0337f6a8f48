"""What the agent's events cost and where they go: a page that runs its events,
however slowly, gets every one of them in order; a new document or a lost web
process gets none of what waited for the old one, and every event that no
page ran is counted as dropped, in one line for the change; stuck windows,
however many, hold together no more than one budget."""
import os
import signal
import subprocess
import sys
import time
import unittest

from agent_harness import rss_kib
from desktop_session import STUCK_AFTER, Session, dropped_lines, wait_for, xdotool

BURST = 6000
# The host's budget for what all pages hold (README), and room for the
# allocator and the windows' own churn.
BUDGET_MIB = 32
GROWTH_LIMIT_MIB = BUDGET_MIB + 64

ALERT = 'setTimeout(() => alert("held"), 0); return 1;'
BUSY = ("setTimeout(() => { const until = performance.now() + 6000; while (performance.now() < until) {} }, 0);"
        " return 1;")
# The call that ran this script has told the host so before the dialog opens;
# the page says so just before it opens.
LATE_ALERT = 'setTimeout(() => { call("alert-opens", {}); alert("held"); }, 300); return 1;'
# A handler that spends 2 ms on each event, counting them in order.
SLOW = """window.got = [];
    if (!window.pacing) window.pacing = api.listen("pace/tick", (e) => {
      const until = performance.now() + 2;
      while (performance.now() < until) {}
      got.push(e.payload.n);
    });
    await window.pacing;
    return 1;"""


def event_lines(window, numbers, channel="pinewell:event", pad=0):
    filler = b"x" * pad
    return b"".join(b'{"type":"event","window":"%s","channel":"%s","value":{"n":%d,"pad":"%s"}}\n'
                    % (window.encode(), channel.encode(), n, filler) for n in numbers)


# The host's stall time (docs/agent-protocol.md).
STALL_SECONDS = 3
# Counts the "share/tick" events the page runs.
COUNTING_SHARES = 'window.got = []; await api.listen("share/tick", (e) => got.push(e.payload.n)); return 1;'


def visible_windows_named(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           capture_output=True, text=True).stdout
    return [int(w) for w in found.split()]



def dropped_for(stderr, label):
    return sum(dropped_lines(stderr, label))


def web_processes(host_pid):
    """The web processes the host started."""
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(host_pid)], capture_output=True, text=True).stdout
    return [int(pid) for pid, _, comm in (line.strip().partition(" ") for line in out.splitlines())
            if comm.strip().startswith("WebKitWebProces")]


class PageEvents(unittest.TestCase):
    def setUp(self):
        self.s = Session("page-events")
        self.addCleanup(self.s.close)
        self.s.open_window("main")

    def count_of(self, label, timeout=5.0):
        """The page's count, or None when it has not answered within `timeout`
        (short while polling a page that is busy with its events)."""
        try:
            return self.s.js(label, "return got.length;", timeout)
        except TimeoutError:
            return None

    def test_a_page_that_runs_its_events_slowly_gets_every_one_in_order(self):
        for hogs in (0, 2):
            with self.subTest(hogs=hogs):
                seen = len(self.s.host.stderr())
                news = lambda: self.s.host.stderr()[seen:]  # noqa: E731
                burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(hogs)]
                try:
                    self.assertEqual(self.s.js("main", SLOW), ("ok", 1))
                    self.s.agent.write_raw(event_lines("main", range(BURST), "pace/tick", pad=1000))
                    wait_for(lambda: "Dropped" in news() or self.count_of("main") == ("ok", BURST), timeout=180)
                finally:
                    for burner in burners:
                        burner.kill()
                        burner.wait()
                self.assertNotIn("Dropped", news())
                self.assertEqual(self.count_of("main", STUCK_AFTER), ("ok", BURST))
                self.assertEqual(self.s.js("main", "return got.every((n, i) => n === i);"), ("ok", True))

    def test_a_new_document_gets_none_of_what_waited_for_the_old_one(self):
        # Busy past the stall time, so the agent is not held up by it; the
        # reload goes once the script is done. Both documents count the
        # "doc/tick" events they run (frontend/page.js).
        self.assertEqual(self.s.js("main", BUSY), ("ok", 1))
        self.assertTrue(self.s.written(event_lines("main", range(BURST), "doc/tick")), "the agent's write never returned")
        self.assertEqual(self.s.host_request("window-op", {"window": "main", "op": "reload"}),
                         ("value", True))
        ready = self.s.next(lambda m: m.get("type") == "invoke" and m.get("method") == "page-ready")
        self.s.agent.send({"type": "result", "id": ready["id"], "value": True})
        self.s.agent.write_raw(event_lines("main", [-1], "doc/tick"))
        self.assertTrue(wait_for(lambda: self.s.js("main", "return ticks.includes(-1);") == ("ok", True)))
        self.assertEqual(self.s.js("main", "return ticks;"), ("ok", [-1]))
        # One line for the change, once the old document's calls are back.
        self.assertTrue(wait_for(lambda: dropped_lines(self.s.host.stderr(), "main")), self.s.host.stderr())
        self.assertEqual(len(dropped_lines(self.s.host.stderr(), "main")), 1, self.s.host.stderr())

    def test_events_a_killed_web_process_never_ran_are_counted_as_dropped(self):
        self.assertEqual(self.s.js("main", LATE_ALERT), ("ok", 1))
        # Left unanswered: the page runs nothing more until its dialog closes.
        self.s.next(lambda m: m.get("type") == "invoke" and m.get("method") == "alert-opens")
        self.assertTrue(self.s.written(event_lines("main", range(BURST))), "the agent's write never returned")
        victims = web_processes(self.s.host.process.pid)
        self.assertTrue(victims, "no web process found")
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: dropped_for(self.s.host.stderr(), "main") >= BURST)
        time.sleep(1)  # a count past the burst would show by now
        self.assertEqual(dropped_lines(self.s.host.stderr(), "main"), [BURST], self.s.host.stderr())
        self.assertTrue(self.s.host.running())

    def test_the_event_whose_handler_opened_a_dialog_or_began_an_endless_script_is_not_counted_as_dropped(self):
        # The handler of event 0 opens the dialog or loops; the agent sends
        # the rest only once that is about to begin, so none of them has
        # begun. Its web process then ends: the line counts those, and only
        # those. A loop or dialog begun by a timer after event 0 returned
        # leaves the rest unbegun all the same.
        waiting = 5
        openings = [
            'call("alert-opens", {}); alert("held");',
            'setTimeout(() => { call("alert-opens", {}); alert("held"); }, 0);',
            'call("alert-opens", {}); confirm("held?");',
            'call("alert-opens", {}); prompt("held?");',
            'call("alert-opens", {}); for (;;) {}',
            'setTimeout(() => { call("alert-opens", {}); for (;;) {} }, 0);',
        ]
        for opening in openings:
            with self.subTest(opening=opening):
                seen = len(self.s.host.stderr())
                news = lambda: self.s.host.stderr()[seen:]  # noqa: E731
                listening = ('await api.listen("held/tick", (e) => { if (e.payload.n === 0) { %s } }); return 1;'
                             % opening)
                self.assertEqual(self.s.js("main", listening), ("ok", 1))
                self.s.agent.write_raw(event_lines("main", [0], "held/tick"))
                self.s.next(lambda m: m.get("type") == "invoke" and m.get("method") == "alert-opens")
                self.assertTrue(self.s.written(event_lines("main", range(1, 1 + waiting), "held/tick")),
                                "the agent's write never returned")
                for pid in web_processes(self.s.host.process.pid):
                    os.kill(pid, signal.SIGKILL)
                # One line for the end of the document, told once.
                self.assertTrue(wait_for(lambda: dropped_lines(news(), "main"), timeout=30), news())
                # A new document for the next case.
                self.assertEqual(self.s.host_request("window-op", {"window": "main", "op": "reload"}),
                                 ("value", True))
                ready = self.s.next(lambda m: m.get("type") == "invoke" and m.get("method") == "page-ready")
                self.s.agent.send({"type": "result", "id": ready["id"], "value": True})
                self.assertEqual(dropped_lines(news(), "main"), [waiting], news())
                # Calls cut off by the end of their document are counted, not
                # blamed on the web engine.
                self.assertNotIn("did not run an event", news())

    def test_stuck_windows_flooded_hold_no_more_than_the_budget(self):
        windows, each, pad = 30, 5000, 4000
        labels = ["pet-%d" % n for n in range(windows)]
        for label in labels:
            self.s.open_window(label)
            self.assertEqual(self.s.js(label, ALERT), ("ok", 1))
        pid = self.s.host.process.pid
        quiet = self.answered_in("main")
        time.sleep(1)
        before = rss_kib(pid)
        peak = before
        # Interleaved, a hundred events a window at a time.
        step = 100
        for first in range(0, each, step):
            chunk = b"".join(event_lines(label, [n], pad=pad) for n in range(first, first + step) for label in labels)
            self.assertTrue(self.s.written(chunk), "the agent's write never returned")
            peak = max(peak, rss_kib(pid))
        time.sleep(1)
        peak = max(peak, rss_kib(pid))
        growth_mib = (peak - before) / 1024.0
        print("host VmRSS %d KiB before %d stuck windows were flooded, at most %d KiB during it (+%.1f MiB)"
              % (before, windows, peak, growth_mib), file=sys.stderr)
        self.assertLess(growth_mib, GROWTH_LIMIT_MIB)
        # The main page, which runs its events, still gets a new one at once:
        # about as soon as before the flood, on a machine as busy as then.
        self.assertLess(self.answered_in("main"), max(20.0, 10 * quiet))

    def test_pets_in_dialogs_filled_one_after_another_keep_equal_shares(self):
        # Each pet's dialog opens once its call is back, so it holds nothing
        # until the flood; all have been in their dialogs for the stall time
        # when the flood begins. Each is sent twice its share of the budget.
        pets, pad = 6, 4000
        cost = len(event_lines("pet-0", [0], "share/tick", pad)) + 256
        share = BUDGET_MIB * 1024 * 1024 // (pets * cost)
        labels = ["pet-%d" % n for n in range(pets)]
        for label in labels:
            self.s.open_window(label)
            self.assertEqual(self.s.js(label, COUNTING_SHARES), ("ok", 1))
            self.assertEqual(self.s.js(label, LATE_ALERT), ("ok", 1))
            self.s.next(lambda m: m.get("type") == "invoke" and m.get("method") == "alert-opens"
                        and m.get("window") == label)
        time.sleep(STALL_SECONDS + 1)  # the stall time, which starts as a dialog opens
        for label in labels:
            self.assertTrue(self.s.written(event_lines(label, range(2 * share), "share/tick", pad)),
                            "the agent's write never returned")
        for window in visible_windows_named("Marrowbay"):
            xdotool("windowfocus", "--sync", window)
            xdotool("key", "Return")
        # A page's count comes after what it kept, in order.
        kept = {label: self.count_of(label, STUCK_AFTER) for label in labels}
        print("kept of %d each (a share is %d): %s" % (2 * share, share, kept), file=sys.stderr)
        self.assertTrue(all(count and count[0] == "ok" for count in kept.values()), kept)
        self.assertLessEqual(max(count for _, count in kept.values()), share * 1.2, kept)

    def answered_in(self, label):
        """Seconds the page of `label` takes to run a script and answer."""
        started = time.monotonic()
        self.assertEqual(self.s.js(label, "return 7;"), ("ok", 7))
        return time.monotonic() - started


if __name__ == "__main__":
    unittest.main()
