"""The screen messages: the monitors once, then nothing while no pet window
is visible; the cursor in logical pixels at every fast probe while one is."""
import unittest

from desktop_session import Session, xdotool


def screens(messages):
    return [m for m in messages if m.get("type") == "screen"]


class ScreenPoll(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Session("screen-poll")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_1_monitors_once_without_a_pet(self):
        found = screens(self.s.collect(7.0))
        self.assertEqual(len(found), 1, found)
        self.assertEqual(found[0], {"monitors": self.s.bootstrap["monitors"], "type": "screen"})
        self.assertEqual(found[0]["monitors"][0]["workArea"], {"height": 1024, "width": 1280, "x": 0, "y": 0})

    def test_2_hidden_pet_sends_no_cursor(self):
        self.s.ok("window-create", {"window": "pet-hidden", "width": 80, "height": 80})
        self.assertFalse([m for m in screens(self.s.collect(1.5)) if "cursor" in m])

    def test_3_visible_pet_sends_the_cursor_at_every_probe(self):
        self.s.ok("window-create", {"window": "pet-a", "width": 80, "height": 80, "x": 600, "y": 600})
        self.s.ok("window-op", {"window": "pet-a", "op": "show"})
        for x, y in ((321, 123), (40, 900), (1000, 20)):
            xdotool("mousemove", x, y)
            cursor = {"x": float(x), "y": float(y)}
            self.s.next(lambda m: m.get("cursor") == cursor)
            # Probes go on while the cursor stands still, each with the cursor alone.
            for _ in range(3):
                message = self.s.next(lambda m: m.get("type") == "screen")
                self.assertEqual(message, {"cursor": cursor, "type": "screen"})

    def test_4_hiding_the_pet_stops_the_cursor(self):
        self.s.ok("window-op", {"window": "pet-a", "op": "hide"})
        self.s.collect(0.3)  # a probe may have been under way
        self.assertFalse([m for m in screens(self.s.collect(1.5)) if "cursor" in m])


if __name__ == "__main__":
    unittest.main()
