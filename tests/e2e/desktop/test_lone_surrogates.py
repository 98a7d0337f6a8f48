"""Lone surrogate escapes as agents really write them: Python's json.dumps of
a file name read with surrogate escapes, Node's JSON.stringify of a cut
emoji. Each line is answered: a result's value reaches the page as written,
while texts the host itself uses (error texts, titles, clipboard text) carry
U+FFFD in its place."""
import json
import subprocess
import unittest

from desktop_session import Session, x_clipboard_text, x_window_named

# A file name as Python reads one that is not UTF-8: b"photo-\xff.jpg".
PYTHON_NAME = b"photo-\xff.jpg".decode("utf-8", "surrogateescape")


def node_line(script):
    """One line as a Node agent writes it: JSON.stringify of what script builds
    from `cut`, the first half of an emoji."""
    code = "const cut = '\\u{1F600}'.slice(0, 1); process.stdout.write(JSON.stringify(%s));" % script
    return subprocess.run(["node", "-e", code], capture_output=True, check=True, timeout=30).stdout


class LoneSurrogates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Session("lone-surrogates")
        cls.s.open_window("main")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def page_call(self, method, code_after="return v;"):
        """Starts a page call of `method`; returns the js tag and the invoke's id."""
        tag = self.s.js_start("main", "const v = await api.invoke('desktop_invoke', "
                                      "{channel: 'pinewell:invoke', method: %s}); %s" % (json.dumps(method), code_after))
        message = self.s.next(lambda m: m.get("type") == "invoke" and m.get("method") == method)
        return tag, message["id"]

    def test_result_value_reaches_the_page_as_written(self):
        tag, request_id = self.page_call("pick", "return [v.name.length, v.name.charCodeAt(6), v.name.slice(7)];")
        line = json.dumps({"type": "result", "id": request_id, "value": {"name": PYTHON_NAME}}).encode()
        self.assertIn(b"\\udcff", line)
        self.s.agent.write_raw(line + b"\n")
        self.assertEqual(self.s.js_wait(tag), ("ok", [11, 0xDCFF, ".jpg"]))

        tag, request_id = self.page_call("cut", "return [v.length, v.charCodeAt(5)];")
        self.s.agent.write_raw(node_line('{type: "result", id: %d, value: "half " + cut}' % request_id) + b"\n")
        self.assertEqual(self.s.js_wait(tag), ("ok", [6, 0xD83D]))

    def test_error_text_carries_the_replacement_character(self):
        tag, request_id = self.page_call("fail")
        self.s.agent.write_raw(node_line('{type: "result", id: %d, error: "failed at " + cut}' % request_id) + b"\n")
        self.assertEqual(self.s.js_wait(tag), ("error", "failed at \ufffd"))

    def test_host_request_arguments_use_the_replacement_character(self):
        line = json.dumps({"type": "host", "id": 501, "method": "window-op",
                           "args": {"window": "main", "op": "title", "title": PYTHON_NAME}}).encode()
        self.s.agent.write_raw(line + b"\n")
        reply = self.s.next(lambda m: m.get("type") == "host-result" and m.get("id") == 501)
        self.assertEqual(reply, {"id": 501, "type": "host-result", "value": True})
        x_window_named("photo-\ufffd.jpg")

        self.s.agent.write_raw(node_line('{type: "host", id: 502, method: "clipboard", args: {text: "copied " + cut}}')
                               + b"\n")
        reply = self.s.next(lambda m: m.get("type") == "host-result" and m.get("id") == 502)
        self.assertEqual(reply, {"id": 502, "type": "host-result", "value": True})
        self.assertEqual(x_clipboard_text(), "copied \ufffd")

    def test_surface_payload_reaches_the_page_as_written(self):
        self.assertEqual(self.s.js("main", """window.surfaced = new Promise((resolve) => {
            window.listening = api.listen("pinewell-native", (event) => resolve(event.payload)); });
            await window.listening; return true;"""), ("ok", True))
        line = json.dumps({"type": "host", "id": 503, "method": "surface", "args": {"name": PYTHON_NAME}}).encode()
        self.s.agent.write_raw(line + b"\n")
        reply = self.s.next(lambda m: m.get("type") == "host-result" and m.get("id") == 503)
        self.assertEqual(reply, {"id": 503, "type": "host-result", "value": True})
        self.assertEqual(self.s.js("main", "const v = await window.surfaced; return [v.name.length, v.name.charCodeAt(6)];"),
                         ("ok", [11, 0xDCFF]))


if __name__ == "__main__":
    unittest.main()
