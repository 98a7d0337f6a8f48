"""The main-thread host requests that are not about windows: unknown
methods, reveal, surface, clipboard, update readiness, the frontend root,
external links, quit and relaunch."""
import os
import shutil
import unittest

from desktop_session import FRONTEND, Session, wait_for, x_clipboard_text


class HostRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Session("host-requests")
        cls.s.open_window("main")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_errors_of_the_dispatcher(self):
        missing = "No such file or directory (os error 2)"
        cases = [
            ("Quit", None, "Unsupported native operation: Quit"),
            ("", None, "Unsupported native operation: "),
            ("reveal", None, "Missing path"),
            ("reveal", [{"path": "/"}], "Missing path"),
            ("reveal", {"path": 5}, "Missing path"),
            ("reveal", {"path": "/no/such/file"}, missing),
            ("frontend-root", {"path": None}, "Missing frontend root"),
            ("frontend-root", {"path": "/no/such/folder"}, missing),
            ("open-external", 7, "Missing URL"),
            ("open-external", {"url": "file:///etc/passwd"}, "only http, https and mailto addresses are opened"),
            ("open-external", {"url": "/usr/bin/xterm"}, "only http, https and mailto addresses are opened"),
            ("update-ready", None, "Native startup version does not match the verified release."),
            ("update-ready", {"version": "9.9.9"}, "Native startup version does not match the verified release."),
        ]
        for method, args, error in cases:
            self.assertEqual(self.s.host_request(method, args), ("error", error), (method, args))
        self.assertTrue(self.s.host.running())

    def test_surface_reaches_the_main_page_as_sent(self):
        payload = {"window": "pet-x", "nested": {"b": [1, 2.5, None], "a": "é"}}
        self.assertEqual(self.s.host_request("surface", payload), ("value", True))
        seen = self.s.invoked("saw-event")
        self.assertEqual(seen["window"], "main")
        self.assertEqual(seen["args"], {"event": "pinewell-native", "payload": payload})

    def test_clipboard_writes_the_x_clipboard(self):
        self.assertEqual(self.s.host_request("clipboard", {"text": "h\u00e9llo\nworld"}), ("value", True))
        self.assertEqual(x_clipboard_text(), "h\u00e9llo\nworld")
        self.assertEqual(self.s.host_request("clipboard", {"text": 5}), ("value", True))
        self.assertEqual(x_clipboard_text(), "")

    def test_frontend_root_is_resolved_and_served(self):
        alternative = os.path.join(self.s.host.root, "alt-frontend")
        shutil.copytree(FRONTEND, alternative)
        with open(os.path.join(alternative, "marker.txt"), "w") as f:
            f.write("from the new root")
        # Relative to the host's working directory, which is the test's folder.
        self.assertEqual(self.s.host_request("frontend-root", {"path": "./alt-frontend/../alt-frontend"}),
                         ("value", True))
        self.assertEqual(self.s.js("main", "return (await fetch('/marker.txt')).text();"),
                         ("ok", "from the new root"))


class QuitAndRelaunch(unittest.TestCase):
    def test_quit_answers_then_exits(self):
        s = Session("quit")
        try:
            s.open_window("main")
            self.assertIn(s.last_host_request("quit"), (("value", True), None))
            self.assertEqual(s.host.wait(), 0)
        finally:
            s.close()

    def test_relaunch_starts_the_application_again(self):
        s = Session("relaunch")
        try:
            first = s.bootstrap["hostPid"]
            self.assertIn(s.last_host_request("relaunch"), (("value", True), None))
            agent = s.host.accept_agent()
            bootstrap = agent.read()
            self.assertEqual(bootstrap["type"], "bootstrap")
            self.assertEqual(bootstrap["hostPid"], first)  # the same process, executed again
            agent.close()
        finally:
            s.close()


def children(pid):
    """The host's child processes: {pid: (state, name)}."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name, _, rest = stat.partition(" (")[2].rpartition(") ")
        fields = rest.split()
        if int(fields[1]) == pid:
            found[int(entry)] = (fields[0], name)
    return found


def descriptors(pid):
    """What each of the host's descriptors refers to, by kind of target."""
    targets = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        targets.append(target.split(":[")[0] if ":[" in target else target)
    return sorted(targets)


class RelaunchLeavesNothingBehind(unittest.TestCase):
    RELAUNCHES = 4

    def test_relaunches_leave_no_zombie_and_no_descriptor(self):
        s = Session("relaunch-leftovers")
        try:
            host = s.bootstrap["hostPid"]
            s.open_window("main")
            before = descriptors(host)
            for _ in range(self.RELAUNCHES):
                self.assertIn(s.last_host_request("relaunch"), (("value", True), None))
                s.agent = s.host.accept_agent()
                self.assertEqual(s.agent.read()["hostPid"], host)
                s.open_window("main")
            zombies = lambda: {pid: name for pid, (state, name) in children(host).items() if state == "Z"}
            wait_for(lambda: not zombies())

            def extra_descriptors():
                after = descriptors(host)
                extra = list(after)
                for target in before:
                    if target in extra:
                        extra.remove(target)
                # The web engine's memory monitor opens these when it gets round to
                # it; a copy left by an image before would make a second.
                return [t for t in extra if not (t.startswith(("/proc/", "/sys/")) and after.count(t) == 1)]

            # A descriptor of the moment (a timer, a wake-up) comes and goes; one
            # carried over from an image before stays.
            wait_for(lambda: not extra_descriptors())
            extra = extra_descriptors()
            self.assertEqual({"zombies": zombies(), "extra descriptors": extra},
                             {"zombies": {}, "extra descriptors": []},
                             "before: %s\nafter: %s" % (before, descriptors(host)))
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
