"""The blocking host requests: process metrics beside /proc, file dialogs
and message boxes answered through real GTK dialogs driven with xdotool."""
import os
import time
import unittest

from agent_harness import rss_kib
from desktop_session import (STUCK_AFTER, Session, request_close, wait_for, x_window_exists, x_window_named,
                             x_windows_named, xdotool)


def meminfo_bytes(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(key)


class WorkerRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Session("worker-requests")
        cls.files = os.path.join(cls.s.host.root, "files")
        os.makedirs(cls.files)
        for name in ("a.txt", "b.txt", "c.txt"):
            with open(os.path.join(cls.files, name), "w") as f:
                f.write(name)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def request(self, method, args):
        request_id = 7000 + len(self.s.seen)
        self.s.agent.send({"type": "host", "id": request_id, "method": method, "args": args})
        return request_id

    def reply(self, request_id, timeout=STUCK_AFTER):
        return self.s.next(lambda m: m.get("type") == "host-result" and m.get("id") == request_id, timeout)

    def dialog(self, title, timeout=STUCK_AFTER):
        found = wait_for(lambda: x_windows_named(title), timeout)
        self.assertTrue(found, "no dialog titled %r" % title)
        window = found[-1]
        time.sleep(0.5)  # let it take its first layout before typing
        xdotool("windowfocus", "--sync", window)
        return window

    def test_memory_beside_proc(self):
        host_pid = self.s.bootstrap["hostPid"]
        agent_pid = self.s.agent.start_info()["pid"]
        for args in (None, {"summary": False}, {"summary": "true"}):
            processes = self.s.ok("memory", args)
            self.assertEqual([p["pid"] for p in processes], [host_pid, agent_pid], args)
            for entry in processes:
                self.assertAlmostEqual(entry["memory"]["workingSetSize"], rss_kib(entry["pid"]),
                                       delta=rss_kib(entry["pid"]) * 0.2 + 2048)
        summary = self.s.ok("memory", {"summary": True})
        self.assertEqual(sorted(summary), ["hostTotal", "hostUsed", "processes"])
        self.assertEqual(summary["hostTotal"], meminfo_bytes("MemTotal"))
        self.assertGreaterEqual(summary["hostUsed"], 0)
        self.assertLessEqual(summary["hostUsed"], summary["hostTotal"])

    def test_open_dialog_returns_the_typed_file(self):
        request_id = self.request("dialog-open", {"title": "Pick one", "defaultPath": self.files,
                                                  "filters": [{"name": "Text", "extensions": ["txt", "*"]}]})
        window = self.dialog("Pick one")
        xdotool("key", "ctrl+l")
        xdotool("type", "--delay", "20", os.path.join(self.files, "b.txt"))
        xdotool("key", "Return")
        self.assertEqual(self.reply(request_id), {"id": request_id, "type": "host-result", "value": {
            "canceled": False, "filePath": os.path.join(self.files, "b.txt"),
            "filePaths": [os.path.join(self.files, "b.txt")]}})
        self.assertTrue(wait_for(lambda: not x_window_exists(window)))

    def test_cancelled_save_dialog(self):
        request_id = self.request("dialog-save", {"title": "Save it", "defaultPath": os.path.join(self.files, "new.txt")})
        self.dialog("Save it")
        xdotool("key", "Escape")
        self.assertEqual(self.reply(request_id)["value"], {"canceled": True, "filePath": None, "filePaths": []})

    def test_message_box_answers_true_and_does_not_hold_up_other_requests(self):
        request_id = self.request("error-dialog", {"title": "Boom title", "message": "%s %n <b>not markup</b>"})
        self.dialog("Boom title")
        # While the box is open the main thread still serves requests.
        self.assertEqual(self.s.host_request("window-op", {"window": "nobody", "op": "show"}),
                         ("error", "Window closed"))
        xdotool("key", "Return")
        self.assertEqual(self.reply(request_id)["value"], True)

    def test_message_box_leaves_other_windows_working(self):
        self.s.open_window("pet-box", {"width": 120, "height": 120})
        self.s.ok("window-op", {"window": "pet-box", "op": "title", "title": "pet-box-title"})
        pet = x_window_named("pet-box-title")
        request_id = self.request("error-dialog", {"title": "Open box", "message": "left open"})
        box = self.dialog("Open box")
        # With the box still open, the other window's close request reaches the host.
        request_close(pet)
        event = self.s.next(lambda m: m.get("type") == "window-event" and m.get("event") == "close")
        self.assertEqual(event, {"event": "close", "type": "window-event", "window": "pet-box"})
        self.assertTrue(x_window_exists(box))
        xdotool("key", "Return")
        self.assertEqual(self.reply(request_id)["value"], True)
        self.s.ok("window-op", {"window": "pet-box", "op": "destroy"})


class DialogsHoldNoSlot(unittest.TestCase):
    """Message boxes wait for the user on threads of their own: however many
    are open, every other request and a restart of the agent go ahead."""

    BOXES = 64

    def test_restart_and_memory_while_many_message_boxes_are_open(self):
        s = Session("dialogs-hold-no-slot")
        try:
            s.open_window("main")
            s.restart_when_stopped()
            for n in range(self.BOXES):
                s.agent.send({"type": "host", "id": 8000 + n, "method": "error-dialog",
                              "args": {"title": "Held box %d" % n, "message": "left open"}})
            self.assertTrue(wait_for(lambda: len(x_windows_named("Held box [0-9]+")) >= self.BOXES, 120),
                            "%d boxes shown" % len(x_windows_named("Held box [0-9]+")))
            self.assertEqual([p["pid"] for p in s.ok("memory")][0], s.bootstrap["hostPid"])

            # The agent ends; the page's restart starts a new one beside the open boxes.
            s.agent.command("close-stdout")
            self.assertTrue(s.agent.input_closed())
            s.agent = s.host.accept_agent()
            self.assertEqual(s.agent.read()["type"], "bootstrap")
            self.assertEqual(s.invoked("restart-outcome")["args"], {"ok": True, "value": None})
            self.assertEqual(len(s.ok("memory")), 2)
            self.assertEqual(len(x_windows_named("Held box [0-9]+")), self.BOXES)
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
