"""The startup page in the real startup window (WebKitGTK under Xvfb): root
attributes, translations, the starfield, status events, the text menu and
closing the window."""
import math
import unittest

from startup_support import Profile, run_page

ALL_STEPS = ["observePage", "observeStatus", "observeMenu", "observePaste", "observeFallbacks", "observeVisibility"]


def expected_stars():
    """The starfield's layout, from the generator's definition."""
    state = 21902

    def draw():
        nonlocal state
        state = (state * 1664525 + 1013904223) % 2**32
        return state / 2**32

    planes = []
    for depth in range(3):
        stars = []
        for index in range(60):
            left = (index % 10 + draw()) * 10
            top = (index // 10 + draw()) / 6 * 100
            size = 0.75 + depth * 0.38 + draw() * 0.65
            opacity = 0.3 + depth * 0.15 + draw() * 0.22
            duration = 4.8 + draw() * 7
            delay = -(draw() * 14)
            colour = "#c0a6ff" if index % 11 == 0 else "#9bc7ff" if index % 7 == 0 else "#f0f2ff"
            bright = depth == 2 and index % 10 == 0
            stars.append((bright, left, top, size, opacity, colour, duration, delay))
        planes.append(stars)
    return planes


def number(text, unit):
    assert text.endswith(unit), (text, unit)
    return float(text[: len(text) - len(unit)])


class EnglishDefaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.profile = Profile()
        cls.out = run_page(cls.profile, ALL_STEPS)

    @classmethod
    def tearDownClass(cls):
        cls.profile.close()

    def test_root_attributes_and_english_texts(self):
        out = self.out
        self.assertEqual(out["root"], {"lang": "en-GB", "className": "vireo", "theme": "dark",
                                       "accent": "pinewell", "motion": None})
        self.assertEqual(out["accentColor"], "#b4baff")
        self.assertEqual(out["texts"], {"eyebrow": "YOUR SPACE TO BUILD", "stage": "Opening your workspace",
                                        "detail": "Bringing your projects and saved work into view.",
                                        "progress": "Preparing Marrowbay"})
        self.assertEqual(out["wordmark"], {"width": 720, "height": 262, "alt": "Marrowbay"})

    def test_starfield_layout_is_the_generators(self):
        out = self.out
        self.assertEqual(out["layer"], {"firstChild": True, "hidden": False,
                                        "className": "pinewell-starfield stars-playing", "motion": "playing",
                                        "reducedMotion": "false", "renderStatic": "", "ariaHidden": "true"})
        want = expected_stars()
        self.assertEqual([p["className"] for p in out["planes"]],
                         ["pinewell-star-plane depth-%d" % d for d in range(3)])
        for depth, plane in enumerate(out["planes"]):
            self.assertEqual(len(plane["stars"]), 60)
            for index, (got, expected) in enumerate(zip(plane["stars"], want[depth])):
                bright, left, top, size, opacity, colour, duration, delay = expected
                classes = "pinewell-star is-twinkling" + (" is-bright" if bright else "")
                where = "depth %d star %d: %r" % (depth, index, got)
                self.assertEqual(got[0], classes, where)
                # Written with two decimals; the style may drop trailing zeros.
                for text, unit, value in ((got[1], "%", left), (got[2], "%", top), (got[3], "px", size),
                                          (got[4], "", opacity), (got[6], "s", duration), (got[7], "s", delay)):
                    self.assertTrue(math.isclose(number(text, unit), round(value, 2), abs_tol=1e-9), where)
                self.assertEqual(got[5], colour, where)
            self.assertEqual(plane["stars"][0][5], "#c0a6ff")
        self.assertEqual(out["meteors"], [["8%", "17s", "-0.4s"], ["29%", "23s", "-17s"], ["-12%", "29s", "-17s"]])
        self.assertGreater(out["runningAnimations"], 0)

    def test_status_members_apply_one_by_one_as_text(self):
        self.assertEqual(self.out["status"], ["T1", "T2", "T2", "T2", "T2", "T2", "<b>T4</b>"])
        self.assertEqual(self.out["boldElements"], 0)
        # Sent from another thread, translated with no catalogue: English.
        self.assertEqual(self.out["translatedStatus"], ["Starting your assistant", "Opening your workspace"])

    def test_menu_offers_copy_only_and_copies_through_the_host(self):
        out = self.out
        self.assertEqual(out["emptyClick"], {"prevented": True, "items": []})
        self.assertEqual(out["selectionMenu"], {"items": ["Copy"], "role": "menu", "label": "Text actions",
                                                "itemRole": "menuitem", "focused": True})
        self.assertTrue(out["menuClosedOnAction"])
        self.assertEqual(out["copied"]["log"], [out["copied"]["expected"]])
        self.assertTrue(out["copied"]["expected"])
        self.assertEqual(out["fieldNoSelection"], [])
        self.assertEqual(out["fieldWithSelection"], ["Copy"])

    def test_paste_inserts_text_never_markup(self):
        paste = self.out["paste"]
        self.assertEqual(paste["rangeItems"], ["~Copy", "~Paste"])
        self.assertEqual(paste["menuLabel"], "~Text actions")
        self.assertEqual(paste["range"], {"value": "hello <b>x</b>", "caret": [14, 14], "events": [
            ["beforeinput", "insertFromPaste", "<b>x</b>"], ["input", "insertFromPaste", "<b>x</b>"]]})
        self.assertEqual(paste["wholeValue"], "<b>x</b>")
        self.assertEqual(paste["editable"], {"html": "one&lt;b&gt;x&lt;/b&gt; <i>two</i>", "bold": 0,
                                             "events": ["beforeinput", "input"]})
        self.assertEqual(paste["editableEnd"], "one&lt;b&gt;x&lt;/b&gt; <i>two</i>&lt;b&gt;x&lt;/b&gt;")
        self.assertEqual(paste["cancelled"], {"value": "keep", "events": ["beforeinput"]})
        self.assertEqual(paste["nonText"], "same")
        self.assertEqual(paste["errors"], [])

    def test_what_the_menu_offers(self):
        paste = self.out["paste"]
        self.assertEqual(paste["passwordItems"], ["~Paste"])
        self.assertEqual(paste["disabled"], {"prevented": True, "items": []})
        self.assertEqual(paste["readonlyItems"], [])
        self.assertEqual(self.out["drag"], {"image": True, "plain": False})
        self.assertEqual(self.out["styleElements"], 1)

    def test_keyboard_and_dismissal(self):
        out = self.out
        self.assertEqual(out["keyboard"]["keys"], [["start", 0, None], ["ArrowUp", 1, True], ["ArrowDown", 0, True],
                                                   ["ArrowDown", 1, True], ["End", 1, True], ["Home", 0, True],
                                                   ["a", 0, False]])
        self.assertEqual({k: out["keyboard"][k] for k in ("escapePrevented", "pageSawEscape", "closed")},
                         {"escapePrevented": True, "pageSawEscape": False, "closed": True})
        self.assertTrue(out["closedByOutsidePress"])
        self.assertTrue(out["keptByInsidePress"])
        self.assertTrue(out["closedByBlur"])
        self.assertTrue(out["closedByFunction"])
        box = out["placement"]
        self.assertLessEqual(box["right"], box["width"] - 4)
        self.assertLessEqual(box["bottom"], box["height"] - 4)
        self.assertGreaterEqual(box["left"], 4)
        self.assertGreaterEqual(box["top"], 4)

    def test_clipboard_fallbacks(self):
        fallback = self.out["fallback"]
        cases = [
            ("hostFailsOwnWorks", []),
            ("hostFailsNoOwn", ["host refused"]),
            ("neither", ["Error: ~Text clipboard is unavailable. Use your keyboard shortcut."]),
            ("noApiOwnWorks", []),
        ]
        for name, errors in cases:
            self.assertEqual(fallback[name], errors, name)
        self.assertEqual(fallback["ownWritten"], ["words"])
        self.assertEqual(fallback["ownWrittenAfter"], ["words", "words"])

    def test_stars_pause_while_the_window_is_hidden(self):
        self.assertEqual(self.out["visibility"], [["visible", "playing", True], ["hidden", "paused", False],
                                                  ["visible", "playing", True]])


class GermanStillScene(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.profile = Profile(
            settings={"values": {"ui.language": "de", "appearance.palette": "fjord",
                                 "appearance.animatedStars": False}},
            catalogues={"de": {"YOUR SPACE TO BUILD": "DEIN RAUM", "Opening your workspace": "",
                               "Preparing Marrowbay": "Marrowbay wird vorbereitet", "Copy": "Kopieren",
                               "Text actions": "Textaktionen", "Starting your assistant": "Assistent startet"}})
        cls.out = run_page(cls.profile, ["observePage", "observeStatus", "observeMenu"])

    @classmethod
    def tearDownClass(cls):
        cls.profile.close()

    def test_language_palette_and_motion_from_the_settings(self):
        out = self.out
        self.assertEqual(out["root"], {"lang": "de", "className": "vireo", "theme": "dark", "accent": "fjord",
                                       "motion": "off"})
        self.assertEqual(out["accentColor"], "#ff62b9")
        self.assertTrue(out["layer"]["hidden"])
        self.assertEqual(out["runningAnimations"], 0)

    def test_translations_with_the_empty_string_fallback(self):
        self.assertEqual(self.out["texts"], {"eyebrow": "DEIN RAUM", "stage": "Opening your workspace",
                                             "detail": "Bringing your projects and saved work into view.",
                                             "progress": "Marrowbay wird vorbereitet"})
        self.assertEqual(self.out["translate"], {"known": "Kopieren", "unknown": "Nothing here"})
        self.assertEqual(self.out["selectionMenu"]["items"], ["Kopieren"])
        self.assertEqual(self.out["selectionMenu"]["label"], "Textaktionen")

    def test_status_is_translated_when_sent(self):
        # The catalogue has an empty text for the detail: the host passes it on.
        self.assertEqual(self.out["translatedStatus"], ["Assistent startet", ""])


class OtherPalettes(unittest.TestCase):
    def test_unknown_palette_names_fall_back_to_pinewell(self):
        cases = [
            ({"appearance": {"palette": "Fjord", "animatedStars": None}}, "pinewell", "#b4baff"),
            ({"appearance": {"palette": "sorrel", "animatedStars": True}}, "sorrel", "#c3d92e"),
        ]
        for workspace, accent, colour in cases:
            profile = Profile(workspace=workspace)
            try:
                out = run_page(profile, ["observePage"])
            finally:
                profile.close()
            self.assertEqual((out["root"]["accent"], out["accentColor"], out["root"]["motion"]),
                             (accent, colour, None), workspace)
            self.assertGreater(out["runningAnimations"], 0)


class Closing(unittest.TestCase):
    def test_close_request_ends_the_application_with_status_zero(self):
        profile = Profile()
        try:
            status, stdout = run_page(profile, [], close=True)
        finally:
            profile.close()
        self.assertEqual((status, stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
