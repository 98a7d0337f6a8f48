"""A page that stops running events (an alert() open, a script in a loop) or
floods the host with its own calls costs only itself: the agent's output is
still read, its requests performed, other windows answered, the stuck window
destroyed and the application quit; a page that recovers gets what waited
for it, in order."""
import json
import os
import signal
import time
import unittest

from desktop_session import FRONTEND, Session, wait_for, x_window_named, xdotool

EVENTS = 3000

STUCK = {
    "alert": 'setTimeout(() => alert("held"), 0); return 1;',
    "loop": "setTimeout(() => { for (;;) {} }, 0); return 1;",
}


def event_lines(window, count, channel="pinewell:event"):
    return b"".join(b'{"type":"event","window":"%s","channel":"%s","value":{"n":%d}}\n'
                    % (window.encode(), channel.encode(), n) for n in range(count))


class StuckPages(unittest.TestCase):
    def setUp(self):
        self.s = Session("stuck-pages")
        self.addCleanup(self.s.close)
        self.s.open_window("main")

    def stick(self, label, how):
        self.assertEqual(self.s.js(label, STUCK[how]), ("ok", 1))

    def test_a_stuck_page_holds_up_only_itself(self):
        for how in STUCK:
            with self.subTest(how):
                self.s.open_window("pet-stuck")
                self.stick("pet-stuck", how)
                self.assertTrue(self.s.written(event_lines("pet-stuck", EVENTS)), "the agent's write never returned")
                # Another window's page call, a host request, then the stuck
                # window's end: each as if nothing were stuck.
                self.assertEqual(self.s.js("main", 'return await call("ping", {});'), ("ok", True))
                geometry = self.s.ok("window-geometry", {"window": "main"})
                self.assertGreater(geometry["width"], 0)
                self.assertEqual(self.s.host_request("window-op", {"window": "pet-stuck", "op": "destroy"}),
                                 ("value", True))
                self.assertEqual(self.s.host_request("window-op", {"window": "pet-stuck", "op": "hide"}),
                                 ("error", "Window closed"))
        self.s.last_host_request("quit", {})
        self.assertEqual(self.s.host.wait(), 0)

    def test_update_ready_behind_events_for_a_stuck_page_is_answered(self):
        self.s.open_window("pet-stuck")
        self.stick("pet-stuck", "loop")
        ready = b'{"type":"host","id":77,"method":"update-ready","args":{"version":"%s"}}\n' % (
            self.s.bootstrap["version"].encode())
        self.s.agent.write_raw(event_lines("pet-stuck", EVENTS) + ready)
        reply = self.s.next(lambda m: m.get("type") == "host-result" and m.get("id") == 77)
        self.assertEqual(reply["value"], {"ready": True, "version": self.s.bootstrap["version"]})

    def test_an_agent_killed_during_a_stall_is_restarted_by_the_main_page(self):
        self.s.open_window("pet-stuck")
        self.assertEqual(self.s.restart_when_stopped(), ("ok", 1))
        self.stick("pet-stuck", "alert")
        # Killed once its write has returned, or has had time to fill the pipe.
        self.s.written(event_lines("pet-stuck", EVENTS), timeout=5)
        os.kill(self.s.agent.start_info()["pid"], signal.SIGKILL)
        agent = self.s.host.accept_agent()
        self.addCleanup(agent.close)
        self.assertEqual(agent.read()["type"], "bootstrap")
        outcome = agent.read_until(lambda m: m.get("type") == "invoke" and m.get("method") == "restart-outcome")
        self.assertEqual(outcome["args"], {"ok": True, "value": None})

    def dismiss_alert_of_main(self):
        window = x_window_named("Marrowbay")
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "Return")

    def test_a_page_whose_dialog_is_dismissed_gets_what_waited_and_what_follows_in_order(self):
        # Counted as they run. Far below the budget, a page stalled in its
        # dialog keeps all, however many; a burst sent the moment its dialog
        # is dismissed follows them.
        after = 1000
        for sent in (EVENTS, 4 * EVENTS):
            with self.subTest(sent):
                self.assertEqual(self.s.js("main", """window.got = [];
                    if (!window.counting) window.counting = api.listen("count/tick", (e) => got.push(e.payload.n));
                    await window.counting; return 1;"""), ("ok", 1))
                self.stick("main", "alert")
                self.assertTrue(self.s.written(event_lines("main", sent, "count/tick")),
                                "the agent's write never returned")
                # Answered at once: the host has read every event before it.
                self.assertEqual(self.s.host_request("window-geometry", {"window": "main"})[0], "value")
                self.dismiss_alert_of_main()
                self.s.agent.write_raw(b"".join(b'{"type":"event","channel":"count/tick","value":{"n":%d}}\n' % n
                                                for n in range(sent, sent + after)))
                got = lambda: self.s.js("main", "return got.length;")  # noqa: E731
                self.assertTrue(wait_for(lambda: got() == ("ok", sent + after)), got())
                self.assertEqual(self.s.js("main", "return got.every((n, i) => n === i);"), ("ok", True))
                self.assertNotIn("Dropped", self.s.host.stderr())

    def test_a_page_flooding_its_own_calls_leaves_the_agent_answered(self):
        self.s.open_window("pet-flood")
        self.assertEqual(self.s.js("pet-flood", """setInterval(() => {
            for (let i = 0; i < 2000; i++) api.window.title().catch(() => {});
          }, 5); return 1;"""), ("ok", 1))
        until = time.monotonic() + 10
        while time.monotonic() < until:
            geometry = self.s.ok("window-geometry", {"window": "main"})
            self.assertGreater(geometry["width"], 0)
        self.assertEqual(self.s.host_request("window-op", {"window": "pet-flood", "op": "destroy"}),
                         ("value", True))


class StuckPageOnATrial(unittest.TestCase):
    """A start that tries a staged update: the agent's confirmation behind
    events for a stuck page still makes the release the active one."""

    def setUp(self):
        self.s = Session("stuck-trial", before_start=lambda host: host.stage_update("1.2.3", FRONTEND), confirm=False)
        self.storage = self.s.host.storage_root()
        self.addCleanup(self.s.close)
        self.s.open_window("main")

    def test_update_ready_behind_events_for_a_stuck_page_confirms_the_trial(self):
        self.assertEqual(self.s.bootstrap["version"], "1.2.3")
        with open(os.path.join(self.storage, "trial.json")) as f:
            backup = json.load(f)["backup"]
        self.assertTrue(os.path.isdir(os.path.join(self.storage, "backups", backup)))
        self.s.open_window("pet-stuck")
        self.assertEqual(self.s.js("pet-stuck", STUCK["loop"]), ("ok", 1))
        ready = b'{"type":"host","id":77,"method":"update-ready","args":{"version":"1.2.3"}}\n'
        self.s.agent.write_raw(event_lines("pet-stuck", EVENTS) + ready)
        try:
            reply = self.s.next(lambda m: m.get("type") == "host-result" and m.get("id") == 77)
        except TimeoutError:
            reply = None
        self.assertIsNotNone(reply, "update-ready got no answer; the update storage holds %s"
                             % sorted(os.listdir(self.storage)))
        self.assertEqual(reply["value"], {"ready": True, "version": "1.2.3"})
        self.assertFalse(os.path.exists(os.path.join(self.storage, "trial.json")))
        with open(os.path.join(self.storage, "active.json")) as f:
            self.assertEqual(json.load(f)["version"], "1.2.3")
        self.assertEqual(os.listdir(os.path.join(self.storage, "backups")), [])


if __name__ == "__main__":
    unittest.main()
