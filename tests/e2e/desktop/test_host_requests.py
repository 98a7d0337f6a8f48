"""The main-thread host requests that are not about windows: unknown
methods, reveal, surface, clipboard, update readiness, the frontend root,
external links, quit and relaunch."""
import os
import shutil
import unittest

from desktop_session import FRONTEND, Session, x_clipboard_text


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
            self.assertEqual(s.host.wait(30), 0)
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


if __name__ == "__main__":
    unittest.main()
