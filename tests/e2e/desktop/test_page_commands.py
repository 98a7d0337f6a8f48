"""The pages' commands: desktop_invoke with its window and channel checks,
text_clipboard against the real X clipboard, and desktop_restart_service."""
import json
import time
import unittest

from desktop_session import Session, x_clipboard_text

INVOKE = "return await api.invoke('desktop_invoke', %s);"
CLIPBOARD = "return await api.invoke('text_clipboard', %s);"
NUL_REFUSED = "clipboard text cannot hold the character U+0000 (NUL): the clipboard would end the text there"


def is_control(c):
    return ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F


def invalid_name(name):
    """The refusal of a command name that holds a control character: the
    name quoted, each control character written as \\uXXXX."""
    shown = "".join("\\u%04X" % ord(c) if is_control(c) else "\\" + c if c in '"\\' else c for c in name)
    return 'invalid command name "%s": it holds a control character' % shown


class PageCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Session("page-commands")
        cls.s.open_window("main")
        cls.s.open_window("pet-a", {"width": 100, "height": 100})

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def invoke(self, label, args):
        return self.s.js(label, INVOKE % json.dumps(args))

    def test_window_and_channel_are_checked_before_sending(self):
        for label, channel in (("main", "pinewell:pet"), ("pet-a", "pinewell:invoke"), ("main", "other")):
            self.assertEqual(self.invoke(label, {"channel": channel, "method": "refused"}),
                             ("error", "Untrusted app window."))
        self.assertFalse([m for m in self.s.collect(0.5) if m.get("method") == "refused"])

    def test_framework_argument_errors_come_first(self):
        kind, text = self.invoke("main", {"channel": "pinewell:invoke", "method": 5})
        self.assertEqual(kind, "error")
        self.assertTrue(text.startswith("invalid args `method` for command `desktop_invoke`"), text)

    def test_invoke_carries_args_and_returns_the_agents_answer(self):
        cases = [
            # (label, channel, args given, args sent, answer, outcome)
            ("main", "pinewell:invoke", None, {}, {"value": {"n": [1, "x"]}}, ("ok", {"n": [1, "x"]})),
            ("main", "pinewell:invoke", 5, 5, {"error": "agent says no"}, ("error", "agent says no")),
            ("pet-a", "pinewell:pet", "absent", {}, {}, ("ok", None)),
            ("pet-", "pinewell:pet", [1], [1], {"error": 3, "value": 4}, ("ok", 4)),
        ]
        self.s.open_window("pet-", {"width": 100, "height": 100})
        for label, channel, given, sent, answer, outcome in cases:
            args = {"channel": channel, "method": "work"}
            if given != "absent":
                args["args"] = given
            tag = self.s.js_start(label, INVOKE % json.dumps(args))
            message = self.s.next(lambda m: m.get("type") == "invoke" and m.get("method") == "work",
                                  answer_invokes=True)
            self.assertEqual({k: message[k] for k in ("args", "channel", "window")},
                             {"args": sent, "channel": channel, "window": label})
            self.assertIsInstance(message["id"], int)
            self.s.agent.send(dict(answer, type="result", id=message["id"]))
            self.assertEqual(self.s.js_wait(tag), outcome, label)

    def test_a_command_name_holding_a_control_character_names_no_command(self):
        # Each would run a command under another name if the name were cut
        # at its control character.
        names = ["plugin:app|name\n", "desktop_restart_service\n", "no_such\ncommand", "text_clipboard\r\n",
                 "plugin:app|name\u0000", "plugin:app|\tname", "desktop_invoke\u0085", "\u007f", "\n"]
        for label in ("main", "pet-a"):
            for name in names:
                with self.subTest(label=label, name=name):
                    call = "return await api.invoke(%s, {channel: 'pinewell:invoke', method: 'named'});"
                    self.assertEqual(self.s.js(label, call % json.dumps(name)), ("error", invalid_name(name)))
        self.assertFalse([m for m in self.s.collect(0.5) if m.get("method") == "named"])
        # A name is whole: one that only begins like a command is none.
        self.assertEqual(self.s.js("main", "return await api.invoke('no_such command', {});"),
                         ("error", "command no_such command not found"))

    def test_a_label_of_another_type_acts_on_no_window(self):
        query = "return await api.invoke('plugin:window|is_maximized', {});"
        before = self.s.js("main", query)
        self.assertEqual(before[0], "ok")
        toggle = "return await api.invoke('plugin:window|internal_toggle_maximize', {label: 5});"
        self.assertEqual(self.s.js("main", toggle), (
            "error", "invalid args `label` for command `plugin:window|internal_toggle_maximize`: "
                     "invalid type: a number, expected a string"))
        self.assertEqual(self.s.js("main", query), before)

    def test_clipboard_write_and_read(self):
        text = "clip \u00e9 \U0001F600"
        self.assertEqual(self.s.js("main", CLIPBOARD % json.dumps({"action": "write", "text": text})), ("ok", True))
        self.assertEqual(x_clipboard_text(), text)
        self.assertEqual(self.s.js("main", CLIPBOARD % json.dumps({"action": "read"})), ("ok", text))
        self.assertEqual(self.s.js("pet-a", CLIPBOARD % json.dumps({"action": "write", "text": "from pet"})),
                         ("ok", True))
        self.assertEqual(x_clipboard_text(), "from pet")

    def test_clipboard_refusals(self):
        cases = [
            ("pet-a", {"action": "read"}, "Unknown clipboard text action."),
            ("main", {"action": "copy", "text": "x"}, "Unknown clipboard text action."),
            ("main", {"action": "write"}, "Missing clipboard text"),
            ("main", {"action": "write", "text": None}, "Missing clipboard text"),
        ]
        for label, args, error in cases:
            self.assertEqual(self.s.js(label, CLIPBOARD % json.dumps(args)), ("error", error), args)
        self.assertEqual(self.s.js("main", CLIPBOARD % json.dumps({"action": "write", "text": "keep"})), ("ok", True))
        self.assertEqual(self.s.js("main", CLIPBOARD % json.dumps({"action": "write", "text": "before\u0000after"})),
                         ("error", NUL_REFUSED))
        self.assertEqual(x_clipboard_text(), "keep")
        too_long = "return await api.invoke('text_clipboard', {action: 'write', text: 'é'.repeat(1000000) + 'x'});"
        self.assertEqual(self.s.js("main", too_long), ("error", "Select a smaller amount of text to copy."))
        self.assertEqual(x_clipboard_text(), "keep")
        exact = "return await api.invoke('text_clipboard', {action: 'write', text: 'é'.repeat(1000000)});"
        self.assertEqual(self.s.js("main", exact), ("ok", True))
        self.assertEqual(len(x_clipboard_text()), 1000000)


class RestartService(unittest.TestCase):
    def test_restart_only_from_main_and_only_once_stopped(self):
        s = Session("restart")
        try:
            s.open_window("main")
            s.open_window("pet-a", {"width": 100, "height": 100})
            restart = "return await api.invoke('desktop_restart_service', {});"
            self.assertEqual(s.js("pet-a", restart), ("error", "Untrusted app window."))
            self.assertEqual(s.js("main", restart), ("error", "The service is still connected."))

            # Once stopped, the page itself asks for a restart; its outcome
            # goes to the new agent.
            s.restart_when_stopped()
            s.agent.command("close-stdout")
            self.assertTrue(s.agent.input_closed())
            s.agent = s.host.accept_agent()
            self.assertEqual(s.agent.read()["type"], "bootstrap")
            self.assertEqual(s.invoked("restart-outcome")["args"], {"ok": True, "value": None})
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
