"""The page API in a real webview: invoke round trips, rejections, events,
the capability list's refusal and the top-frame-only injection."""
import json
import os
import subprocess
import tempfile
import unittest

from waits import PROGRAM_STUCK_AFTER

DRIVER = os.path.join(os.environ["MB_BINARY_DIR"], "bin", "framework_driver")

PAGE = r"""
(async () => {
  const api = window.__MARROWBAY__;
  const out = {};
  const attempt = async (name, promise) => {
    try { out[name] = { ok: await promise }; } catch (error) { out[name] = { err: error }; }
  };
  await attempt("echo", api.invoke("echo", { a: [1, "x"], s: "\u00e9\n\"" }));
  await attempt("fail", api.invoke("fail", { text: "boom" }));
  await attempt("badArgs", api.invoke("fail", { text: 5 }));
  await attempt("unknown", api.invoke("no_such_command", {}));
  await attempt("title", api.invoke("plugin:window|title", {}));
  await attempt("drag", api.invoke("plugin:window|set_title", { title: "x" }));
  await attempt("clipboard", api.clipboard.writeText("x"));
  await attempt("menu", api.invoke("plugin:menu|new", {}));
  await attempt("normalize", api.invoke("plugin:path|normalize", { path: "a/./b/../c" }));
  await attempt("name", api.invoke("plugin:app|name", {}));
  await attempt("resource", api.invoke("plugin:path|resolve_directory", { directory: "Resource" }));
  const got = new Promise((resolve) => api.listen("test:ping", (event) => resolve(event.payload)));
  await new Promise((resolve) => setTimeout(resolve, 0));
  await attempt("ping", api.invoke("ping", { event: "test:ping", payload: "{\"n\":7}" }));
  out.event = await Promise.race([got, new Promise((resolve) => setTimeout(() => resolve("timeout"), 5000))]);
  const frame = document.createElement("iframe");
  frame.srcdoc = "<p>child</p>";
  await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
  out.frameApi = typeof frame.contentWindow.__MARROWBAY__;
  await api.invoke("report", out);
})().catch((error) => window.__MARROWBAY__.invoke("report", { crashed: String(error) }));
"""


def run_page(label):
    with tempfile.NamedTemporaryFile("w", suffix=".js") as script:
        script.write(PAGE)
        script.flush()
        done = subprocess.run([DRIVER, label, script.name], capture_output=True, timeout=PROGRAM_STUCK_AFTER)
    if done.returncode != 0:
        raise AssertionError(f"driver ended with {done.returncode}: {done.stderr.decode(errors='replace')}")
    return json.loads(done.stdout.decode().strip().splitlines()[-1])


class PageApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.main = run_page("main")
        cls.startup = run_page("startup")

    def test_invoke_resolves_and_rejects_with_the_error_text(self):
        out = self.main
        self.assertNotIn("crashed", out)
        self.assertEqual(out["echo"], {"ok": {"a": [1, "x"], "s": "\u00e9\n\""}})
        self.assertEqual(out["fail"], {"err": "boom"})
        self.assertEqual(out["badArgs"],
                         {"err": "invalid args `text` for command `fail`: invalid type: a number, expected a string"})
        self.assertEqual(out["unknown"], {"err": "command no_such_command not found"})

    def test_event_reaches_a_listening_page(self):
        self.assertEqual(self.main["ping"], {"ok": True})
        self.assertEqual(self.main["event"], {"n": 7})

    def test_capability_list_decides_framework_commands(self):
        cases = [
            # (window, key in the output, expected answer)
            ("main", "title", {"ok": "driver"}),
            ("startup", "title", {"err": "Command plugin:window|title not allowed by ACL"}),
            ("main", "drag", {"err": "Command plugin:window|set_title not allowed by ACL"}),
            ("main", "clipboard", {"err": "Command plugin:clipboard|write_text not allowed by ACL"}),
            ("startup", "clipboard", {"err": "Command plugin:clipboard|write_text not allowed by ACL"}),
            ("main", "normalize", {"ok": "a/c"}),
            ("startup", "ping", {"ok": True}),  # application commands from a local page pass
        ]
        for window, key, expected in cases:
            with self.subTest(window=window, key=key):
                out = self.main if window == "main" else self.startup
                self.assertEqual(out[key], expected)

    def test_application_names_come_from_the_context_it_was_built_with(self):
        # The driver is built as "framework-driver", not under the product's name.
        self.assertEqual(self.main["name"], {"ok": "framework-driver"})
        resource = self.main["resource"].get("ok", "")
        self.assertTrue(resource.endswith("/lib/framework-driver"), resource)

    def test_granted_commands_of_missing_features_answer_an_error(self):
        self.assertEqual(self.main["menu"], {"err": "menus are not available in this application"})

    def test_startup_window_may_listen_for_events(self):
        self.assertEqual(self.startup["event"], {"n": 7})

    def test_sub_frames_get_no_page_api(self):
        self.assertEqual(self.main["frameApi"], "undefined")


if __name__ == "__main__":
    unittest.main()
