"""The pinewell-image scheme: every load asks the agent with an "asset"
message and the answer becomes the response (status, type, Base64 body).
The responses carry no CORS header, so the page observes them as images;
the exact mapping of answers to responses is covered by unit tests."""
import base64
import json
import unittest

from desktop_session import Session

LOAD = """
return await new Promise((resolve) => {
  const image = new Image();
  image.onload = () => resolve({ loaded: true, width: image.naturalWidth, height: image.naturalHeight });
  image.onerror = () => resolve({ loaded: false });
  image.src = %s;
});
"""
PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
                    "0000000d49444154789c6360f8cf000000020101000518d84e0000000049454e44ae426082")


class AssetScheme(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Session("asset-scheme")
        cls.s.open_window("main")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def load(self, url, answer):
        tag = self.s.js_start("main", LOAD % json.dumps(url))
        asset = self.s.next(lambda m: m.get("type") == "asset")
        self.assertEqual(asset["url"], url)
        self.s.agent.send(dict(answer, type="result", id=asset["id"]))
        kind, value = self.s.js_wait(tag)
        self.assertEqual(kind, "ok", value)
        return value

    def test_answers_become_images_or_failures(self):
        png = base64.b64encode(PNG).decode()
        loaded = {"loaded": True, "width": 1, "height": 1}
        cases = [
            ({"value": {"mime": "image/png", "data": png}}, loaded),
            ({"value": {"status": 200 + 65536, "mime": "image/png", "data": png}}, loaded),
            ({"value": {"status": "404", "mime": "image/png", "data": png}}, loaded),  # not a number: 200
            ({"value": {"mime": "image/png", "data": png.rstrip("=")}}, {"loaded": False}),  # not strict Base64
            ({"value": {"mime": "image/png", "data": png, "status": 42}}, {"loaded": False}),
            ({"error": "not found"}, {"loaded": False}),
        ]
        for number, (answer, outcome) in enumerate(cases):
            self.assertEqual(self.load("pinewell-image://localhost/a.png?n=%d" % number, answer), outcome, answer)


class AssetSchemeWithoutAgent(unittest.TestCase):
    def test_waiting_and_later_requests_fail_when_the_agent_is_gone(self):
        s = Session("asset-no-agent")
        try:
            s.open_window("main")
            # One request waits for an answer that never comes; once the agent
            # has stopped, another is made, then the page restarts the agent
            # and reports both statuses to it.
            tag = s.js_start("main", """
              const status = (url) => new Promise((resolve) => {
                const image = new Image();
                image.onload = () => resolve("loaded");
                image.onerror = () => resolve("failed");
                image.src = url;
                document.body.appendChild(image);  // kept alive while it loads
              });
              const waiting = status("pinewell-image://localhost/waiting");
              api.listen("pinewell-service-stopped", async () => {
                const later = await status("pinewell-image://localhost/later");
                await api.invoke("desktop_restart_service", {}).catch(() => {});
                call("asset-statuses", { waiting: await waiting, later });
              });
              return 1;""")
            # The page's call and the image request travel apart: either may come first.
            self.assertEqual(s.js_wait(tag), ("ok", 1))
            waiting = lambda m: m.get("type") == "asset" and m["url"].endswith("/waiting")  # noqa: E731
            if not any(waiting(m) for m in s.seen):
                s.next(waiting)
            s.agent.command("close-stdout")
            self.assertTrue(s.agent.input_closed())
            s.agent = s.host.accept_agent()
            self.assertEqual(s.agent.read()["type"], "bootstrap")
            self.assertEqual(s.invoked("asset-statuses")["args"], {"waiting": "failed", "later": "failed"})
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
