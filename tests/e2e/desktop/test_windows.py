"""The agent's windows, read back from the X server: creation attributes of
main and pet windows, operations and their errors, the main window's
geometry, close and bounds events, and the navigation filter."""
import time
import unittest

from desktop_session import (Session, request_close, wait_for, x_window_exists, x_window_named, x_windows_named,
                             xprop, xwininfo)


def geometry_of(window):
    info = xwininfo(window)
    return tuple(int(info[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


class Windows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Session("windows")
        cls.startup = x_window_named("Marrowbay")  # only the startup window exists yet
        cls.pet_ready = cls.s.open_window("pet-a", {"width": 180, "height": 120, "x": 30, "y": 40})
        cls.s.ok("window-op", {"window": "pet-a", "op": "title", "title": "pet-a-title"})
        cls.startup_after_pet = x_window_exists(cls.startup)
        cls.main_ready = cls.s.open_window("main", {"width": 1000, "height": 700, "x": 20, "y": 10})
        cls.s.ok("window-op", {"window": "main", "op": "title", "title": "main-title"})

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_pages_and_boot_globals(self):
        for ready, label, href in ((self.main_ready, "main", "pinewell://localhost/index.html"),
                                   (self.pet_ready, "pet-a", "pinewell://localhost/src/pet.html")):
            self.assertEqual(ready["href"], href)
            self.assertEqual(ready["window"], label)
            self.assertEqual(ready["platform"], "linux")
            self.assertEqual(ready["appearance"]["palette"], "pinewell")

    def test_main_window_attributes(self):
        window = x_window_named("main-title")
        self.assertEqual(geometry_of(window), (20, 10, 1000, 700))
        self.assertEqual(xwininfo(window)["Depth"], "24")
        self.assertIn("not found", xprop(window, "_NET_WM_STATE"))
        self.assertIn("not found", xprop(window, "_MOTIF_WM_HINTS"))  # decorated
        self.assertIn("accepts input or input focus: True", xprop(window, "WM_HINTS"))
        self.assertIn("minimum size: 920 by 680", xprop(window, "WM_NORMAL_HINTS"))

    def test_pet_window_attributes(self):
        window = x_window_named("pet-a-title")
        self.assertEqual(geometry_of(window), (30, 40, 180, 120))
        self.assertEqual(xwininfo(window)["Depth"], "32")  # a visual with alpha: transparent
        state = xprop(window, "_NET_WM_STATE")
        for flag in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
            self.assertIn(flag, state)
        self.assertNotIn("_NET_WM_STATE_BELOW", state)
        self.assertIn("= 0x2, 0x0, 0x0", xprop(window, "_MOTIF_WM_HINTS"))  # decorations off
        self.assertIn("accepts input or input focus: False", xprop(window, "WM_HINTS"))
        hints = xprop(window, "WM_NORMAL_HINTS")
        self.assertIn("minimum size: 180 by 120", hints)  # fixed size
        self.assertIn("maximum size: 180 by 120", hints)

    def test_showing_main_ends_the_startup_window_and_a_pet_does_not(self):
        self.assertTrue(self.startup_after_pet)
        self.assertFalse(x_window_exists(self.startup))
        self.assertEqual(self.s.host_request("window-op", {"window": "main", "op": "show"}), ("value", True))

    def test_geometry_of_the_main_window(self):
        self.assertEqual(self.s.host_request("window-geometry", {"window": "main"}),
                         ("value", {"availableWidth": 1260.0, "height": 700.0, "width": 1000.0, "x": 20.0, "y": 10.0}))
        self.assertEqual(self.s.host_request("window-geometry", None)[0], "value")

    def test_request_errors(self):
        cases = [
            ("window-op", {"window": "nobody", "op": "show"}, "Window closed"),
            ("window-op", {"window": "main"}, "Unknown window action"),
            ("window-op", {"window": "main", "op": "SHOW"}, "Unknown window action"),
            ("window-op", {"window": "main", "op": 1}, "Unknown window action"),
            ("window-geometry", {"window": "pet-a"}, "Window geometry is limited to the main workspace."),
            ("window-geometry", {"window": 5}, None),  # a non-string label means "main"
            ("window-create", {"window": "bad label!"}, "window labels may only hold letters, digits, '-', '/', ':' and '_'"),
        ]
        for method, args, error in cases:
            kind, value = self.s.host_request(method, args)
            if error is None:
                self.assertEqual(kind, "value", (method, args, value))
            else:
                self.assertEqual((kind, value), ("error", error), (method, args))

    def test_sizes_and_positions_no_window_can_have_are_refused_by_name(self):
        size = "invalid \"%s\": a window's width and height are from 1 to 32767"
        position = "invalid \"%s\": a window's position is from -32768 to 32767"
        cases = [
            ({"width": -5}, size % "width"),
            ({"height": -1}, size % "height"),
            ({"width": 0, "height": 100}, size % "width"),
            ({"height": 0.4}, size % "height"),
            ({"width": 1e300}, size % "width"),
            ({"height": 32768}, size % "height"),
            ({"x": -40000, "y": 0}, position % "x"),
            ({"x": 0, "y": 1e300}, position % "y"),
        ]
        window = x_window_named("pet-a-title")
        before = geometry_of(window)
        for number, (args, error) in enumerate(cases):
            for label in ("pet-bad-%d" % number, "bad-%d" % number):
                self.assertEqual(self.s.host_request("window-create", dict(args, window=label)), ("error", error),
                                 (label, args))
                self.assertEqual(self.s.host_request("window-op", {"window": label, "op": "show"}),
                                 ("error", "Window closed"), label)
            # Refused before the move: the window stays where it was.
            self.assertEqual(self.s.host_request("window-op", {"window": "pet-a", "op": "bounds", "bounds": args}),
                             ("error", error), args)
        self.assertEqual(geometry_of(window), before)
        self.assertNotIn("CRITICAL", self.s.host.stderr())

    def test_members_that_are_not_numbers_keep_the_defaults(self):
        self.s.ok("window-create", {"window": "pet-default", "width": "-5", "height": 150, "x": 0, "y": 0})
        self.s.ok("window-op", {"window": "pet-default", "op": "show"})
        self.s.ok("window-op", {"window": "pet-default", "op": "title", "title": "pet-default-title"})
        window = x_window_named("pet-default-title")
        self.assertTrue(wait_for(lambda: geometry_of(window) == (0, 0, 1440, 150)), geometry_of(window))
        self.s.ok("window-op", {"window": "pet-default", "op": "bounds",
                                "bounds": {"x": 5, "y": 6, "width": None, "height": "1e300"}})
        self.assertTrue(wait_for(lambda: geometry_of(window) == (5, 6, 360, 560)), geometry_of(window))
        self.s.ok("window-op", {"window": "pet-default", "op": "destroy"})

    def test_create_again_reloads_without_changes(self):
        window = x_window_named("main-title")
        before = geometry_of(window)
        self.assertEqual(self.s.host_request("window-create", {"window": "main", "width": 500, "x": 300}),
                         ("value", True))
        ready = self.s.invoked("page-ready")
        self.assertEqual(ready["window"], "main")
        self.assertEqual(geometry_of(window), before)

    def test_other_labels_are_ordinary_windows(self):
        # Its page may not call the agent (neither "main" nor a pet), so no page-ready comes.
        self.s.ok("window-create", {"window": "PET-b", "x": 5})
        self.s.ok("window-op", {"window": "PET-b", "op": "show"})
        self.s.ok("window-op", {"window": "PET-b", "op": "title", "title": "upper-title"})
        window = x_window_named("upper-title")
        self.assertIn("minimum size: 920 by 680", xprop(window, "WM_NORMAL_HINTS"))
        self.assertEqual(xwininfo(window)["Depth"], "24")
        self.assertEqual(self.s.host_request("window-op", {"window": "PET-b", "op": "destroy"}), ("value", True))
        self.assertTrue(wait_for(lambda: not x_window_exists(window)))
        self.assertEqual(self.s.host_request("window-op", {"window": "PET-b", "op": "hide"}), ("error", "Window closed"))
        # Destroyed without a close request: no close event.
        self.assertFalse(any(m.get("type") == "window-event" and m.get("window") == "PET-b" and m["event"] == "close"
                             for m in self.s.collect(0.5)))

    def test_bounds_move_resize_and_report(self):
        self.s.open_window("pet-c", {"width": 100, "height": 100})
        self.s.ok("window-op", {"window": "pet-c", "op": "title", "title": "pet-c-title"})
        window = x_window_named("pet-c-title")
        self.assertEqual(self.s.host_request("window-op", {"window": "pet-c", "op": "bounds"}), ("value", True))
        self.assertTrue(wait_for(lambda: geometry_of(window) == (0, 0, 360, 560)), geometry_of(window))
        self.s.ok("window-op", {"window": "pet-c", "op": "bounds",
                                "bounds": {"x": 50.0, "y": 60, "width": 400, "height": 580}})
        self.assertTrue(wait_for(lambda: geometry_of(window) == (50, 60, 400, 580)), geometry_of(window))
        last = wait_for(lambda: [m for m in self.s.collect(0.3) if m.get("type") == "window-event"
                                 and m.get("window") == "pet-c" and m["bounds"]["x"] == 50.0
                                 and m["bounds"]["width"] == 400.0] or None)
        self.assertEqual(last[-1], {"bounds": {"height": 580.0, "width": 400.0, "x": 50.0, "y": 60.0},
                                    "event": "bounds", "type": "window-event", "window": "pet-c"})

    def test_bounds_shrink_and_grow_a_pet_exactly(self):
        self.s.open_window("pet-g", {"width": 200, "height": 150, "x": 10, "y": 10})
        self.s.ok("window-op", {"window": "pet-g", "op": "title", "title": "pet-g-title"})
        window = x_window_named("pet-g-title")
        # A page far larger than the pet: its size must not size the window.
        self.assertEqual(self.s.js("pet-g", "document.body.insertAdjacentHTML('beforeend',"
                                            " '<div style=\"width:1500px;height:1200px\"></div>'); return 1;"),
                         ("ok", 1))
        steps = [(10, 20, 64, 64), (15, 25, 300, 220), (40, 50, 100, 80), (40, 50, 64, 200), (40, 50, 180, 64)]
        for x, y, width, height in steps:
            self.s.ok("window-op", {"window": "pet-g", "op": "bounds",
                                    "bounds": {"x": x, "y": y, "width": width, "height": height}})
            self.assertTrue(wait_for(lambda: geometry_of(window) == (x, y, width, height)),
                            ((x, y, width, height), geometry_of(window)))
            hints = xprop(window, "WM_NORMAL_HINTS")  # still fixed, at the new size
            self.assertIn("minimum size: %d by %d" % (width, height), hints)
            self.assertIn("maximum size: %d by %d" % (width, height), hints)
            # The page is laid out at the new size too, not only the X window.
            self.assertTrue(wait_for(lambda: self.s.js("pet-g", "return [innerWidth, innerHeight];")
                                     == ("ok", [width, height])),
                            ((width, height), self.s.js("pet-g", "return [innerWidth, innerHeight];")))

    def test_bounds_before_the_first_show(self):
        cases = [("pet-h", {"width": 200, "height": 150}, (12, 14, 64, 64)),
                 ("hidden-other", {"width": 1100, "height": 800}, (6, 8, 930, 690))]
        for label, create, (x, y, width, height) in cases:
            self.s.ok("window-create", dict(create, window=label))
            self.s.ok("window-op", {"window": label, "op": "title", "title": label + "-title"})
            self.s.ok("window-op", {"window": label, "op": "bounds",
                                    "bounds": {"x": x, "y": y, "width": width, "height": height}})
            self.s.ok("window-op", {"window": label, "op": "show"})
            window = x_window_named(label + "-title")
            self.assertTrue(wait_for(lambda: geometry_of(window) == (x, y, width, height)), (label, geometry_of(window)))
            self.s.ok("window-op", {"window": label, "op": "destroy"})

    def test_bounds_shrink_and_grow_a_resizable_window_down_to_its_minimum(self):
        self.s.ok("window-create", {"window": "other", "width": 1100, "height": 800, "x": 5, "y": 5})
        self.s.ok("window-op", {"window": "other", "op": "show"})
        self.s.ok("window-op", {"window": "other", "op": "title", "title": "other-title"})
        window = x_window_named("other-title")
        self.assertTrue(wait_for(lambda: geometry_of(window) == (5, 5, 1100, 800)), geometry_of(window))
        steps = [((5, 5, 940, 700), (5, 5, 940, 700)),
                 ((5, 5, 1000, 760), (5, 5, 1000, 760)),
                 ((0, 0, 64, 64), (0, 0, 920, 680)),  # held at the minimum size
                 ((10, 10, 930, 690), (10, 10, 930, 690))]
        for (x, y, width, height), expected in steps:
            self.s.ok("window-op", {"window": "other", "op": "bounds",
                                    "bounds": {"x": x, "y": y, "width": width, "height": height}})
            self.assertTrue(wait_for(lambda: geometry_of(window) == expected), (expected, geometry_of(window)))
            self.assertIn("minimum size: 920 by 680", xprop(window, "WM_NORMAL_HINTS"))
        self.s.ok("window-op", {"window": "other", "op": "destroy"})

    def test_hide_show_and_ignore_mouse(self):
        self.s.open_window("pet-d", {"width": 120, "height": 120})
        self.s.ok("window-op", {"window": "pet-d", "op": "title", "title": "pet-d-title"})
        window = x_window_named("pet-d-title")
        self.s.ok("window-op", {"window": "pet-d", "op": "hide"})
        self.assertTrue(wait_for(lambda: xwininfo(window)["Map State"] == "IsUnMapped"))
        self.s.ok("window-op", {"window": "pet-d", "op": "show"})
        self.assertTrue(wait_for(lambda: xwininfo(window)["Map State"] == "IsViewable"))
        for op in ("workspaces", "restore", "focus", "reload"):
            self.assertEqual(self.s.host_request("window-op", {"window": "pet-d", "op": op}), ("value", True), op)
        self.assertEqual(self.s.host_request("window-op", {"window": "pet-d", "op": "ignore-mouse", "value": True}),
                         ("value", True))
        self.assertEqual(self.s.host_request("window-op", {"window": "pet-d", "op": "ignore-mouse", "value": "true"}),
                         ("value", True))
        self.assertEqual(self.s.host_request("window-op", {"window": "pet-d", "op": "title"}), ("value", True))
        self.assertTrue(x_windows_named("Marrowbay"))
        # "drag" needs a pointer press on the page; without one the framework says so.
        self.assertEqual(self.s.host_request("window-op", {"window": "pet-d", "op": "drag"})[0], "error")

    def test_close_request_goes_to_the_agent_and_the_window_stays(self):
        self.s.open_window("pet-e", {"width": 120, "height": 120})
        self.s.ok("window-op", {"window": "pet-e", "op": "title", "title": "pet-e-title"})
        window = x_window_named("pet-e-title")
        request_close(window)
        event = self.s.next(lambda m: m.get("type") == "window-event" and m.get("event") == "close")
        self.assertEqual(event, {"event": "close", "type": "window-event", "window": "pet-e"})
        # A request served after the close request finds the window still there.
        self.s.ok("window-op", {"window": "pet-e", "op": "title", "title": "pet-e-kept"})
        self.assertEqual(x_window_named("pet-e-kept"), window)
        self.assertTrue(x_window_exists(window))
        self.assertEqual(self.s.host_request("window-op", {"window": "pet-e", "op": "destroy"}), ("value", True))

    def test_navigation_is_kept_on_the_frontend(self):
        self.s.open_window("pet-f", {"width": 120, "height": 120})
        self.s.js("pet-f", "setTimeout(() => { location.href = 'https://example.com/'; }, 0); return 1;")
        time.sleep(1)
        self.assertEqual(self.s.js("pet-f", "return location.href;"), ("ok", "pinewell://localhost/src/pet.html"))
        self.s.js("pet-f", "setTimeout(() => { location.href = 'pinewell://elsewhere/src/pet.html'; }, 0); return 1;")
        time.sleep(1)
        self.assertEqual(self.s.js("pet-f", "return location.href;"), ("ok", "pinewell://localhost/src/pet.html"))
        self.s.js("pet-f", "setTimeout(() => { location.href = 'pinewell://localhost/src/pet.html?again'; }, 0);")
        ready = self.s.invoked("page-ready")
        self.assertEqual(ready["args"]["href"], "pinewell://localhost/src/pet.html?again")


class CloseWithoutAgent(unittest.TestCase):
    def test_close_goes_ahead_once_the_agent_is_gone(self):
        s = Session("windows-close")
        try:
            s.open_window("main")
            s.open_window("pet-a", {"width": 100, "height": 100})
            s.ok("window-op", {"window": "pet-a", "op": "title", "title": "lonely-pet"})
            window = x_window_named("lonely-pet")
            s.agent.command("close-stdout")
            s.agent.input_closed()
            request_close(window)
            self.assertTrue(wait_for(lambda: not x_window_exists(window)))
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
