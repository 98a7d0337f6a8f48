"""The real executable's startup window under Xvfb: size, place, window
manager hints and background, a screenshot of the scene (kept in the build
folder for a look), and a close request ending the process with status 0,
also while a message box is open."""
import os
import signal
import subprocess
import tempfile
import time
import unittest

from startup_support import DRIVER, Profile, find_window, request_close, window_geometry
from waits import STUCK_AFTER, wait_for
from x_windows import x_window_exists, xprop

MARROWBAY = os.environ["MARROWBAY"]
SHOT = os.path.join(os.environ["MB_BINARY_DIR"], "startup-window.png")
# Holds the page's first paint: its document runs nothing else until the
# test ends its web process, so every frame until then is drawn by the host.
HOLD_FIRST_PAINT = "{ const end = Date.now() + 60000; while (Date.now() < end) {} }"


def web_processes(parent):
    """The WebKit web processes that `parent` started."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if ppid == parent and b"WebKitWebProcess" in f.read():
                    found.append(int(name))
        except (OSError, ValueError, IndexError):
            pass
    return found


def colours(image):
    """{(r, g, b): pixel count} of the image."""
    text = subprocess.run(["convert", image, "-depth", "8", "-format", "%c", "histogram:info:-"],
                          capture_output=True, text=True, check=True).stdout
    counts = {}
    for line in text.splitlines():
        count, _, rest = line.strip().partition(":")
        rgb = rest.strip().split(")")[0].strip(" (").split(",")[:3]
        counts[tuple(int(float(v)) for v in rgb)] = int(count)
    return counts


def fraction(image, expression):
    """The share of pixels for which the ImageMagick expression holds."""
    text = subprocess.run(["convert", image, "-colorspace", "Gray", "-fx", expression, "-format", "%[fx:mean]",
                           "info:"], capture_output=True, text=True, check=True).stdout
    return float(text)


class StartupWindow(unittest.TestCase):
    def test_window_shows_the_scene_and_closes_with_status_zero(self):
        profile = Profile()
        process = subprocess.Popen([profile.program(MARROWBAY)], env=profile.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window = find_window("Marrowbay")
            self.assertIsNotNone(window, "no startup window")
            x, y, width, height = window_geometry(window)
            self.assertEqual((width, height), (460, 360))
            screen = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True).stdout.split()
            self.assertLessEqual(abs(x - (int(screen[0]) - width) // 2), 1)
            self.assertLessEqual(abs(y - (int(screen[1]) - height) // 2), 1)
            # What the window asks of a window manager: no decorations, a size
            # that cannot change.
            self.assertIn("= 0x2, 0x0, 0x0", xprop(window, "_MOTIF_WM_HINTS"))
            hints = xprop(window, "WM_NORMAL_HINTS")
            self.assertIn("minimum size: 460 by 360", hints)
            self.assertIn("maximum size: 460 by 360", hints)

            # Without an installed runtime the engine's start fails with a message
            # box over the window; it is dismissed first, as a user would.
            failed = find_window("Marrowbay \u00b7 Startup failed")
            self.assertIsNotNone(failed, "no failure box")
            request_close(failed)
            self.assertTrue(wait_for(lambda: not find_window("Marrowbay \u00b7 Startup failed", timeout=0.2)),
                            "the failure box stayed")

            # Waits for the first paint (and a repaint where the box stood): the
            # window is dark before it too, so the page's lettering tells.
            def scene():
                """(dark share, light share) of the window's pixels on the screen now."""
                with tempfile.TemporaryDirectory() as work:
                    root = os.path.join(work, "root.png")
                    subprocess.run(["import", "-window", "root", root], check=True)
                    subprocess.run(["convert", root, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage",
                                    SHOT], check=True)
                return fraction(SHOT, "u<0.2"), fraction(SHOT, "u>0.75")
            deadline = time.monotonic() + STUCK_AFTER
            while True:
                dark, light = scene()
                if (0.7 < dark < 1.0 and light > 0.01) or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            # A dark scene with light lettering on it.
            self.assertLess(dark, 1.0)
            self.assertGreater(dark, 0.7)
            self.assertGreater(light, 0.01)
            # Stars: small light dots in the upper band, above the wordmark.
            # They twinkle, so a frame that shows them is waited for; a band
            # without stars has no light pixel at all.
            with tempfile.TemporaryDirectory() as work:
                root, band = os.path.join(work, "root.png"), os.path.join(work, "band.png")

                def light_pixels():
                    subprocess.run(["import", "-window", "root", root], check=True)
                    subprocess.run(["convert", root, "-crop", "%dx60+%d+%d" % (width, x, y), "+repage", band],
                                   check=True)
                    return fraction(band, "u>0.13") * width * 60
                self.assertTrue(wait_for(lambda: light_pixels() >= 3, interval=0.3), "no star in the upper band")

            request_close(window)
            self.assertEqual(process.wait(timeout=STUCK_AFTER), 0)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            profile.close()

    def test_closing_while_the_failure_box_is_open_ends_with_status_zero(self):
        profile = Profile()
        process = subprocess.Popen([profile.program(MARROWBAY)], env=profile.env(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            window = find_window("Marrowbay")
            self.assertIsNotNone(window, "no startup window")
            box = find_window("Marrowbay \u00b7 Startup failed")
            self.assertIsNotNone(box, "no failure box")
            # The box is left open: it must not hold the startup window's close.
            request_close(window)
            self.assertEqual(process.wait(timeout=STUCK_AFTER), 0)
            self.assertFalse(x_window_exists(box))
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            profile.close()

    def test_frames_before_the_first_paint_show_the_window_background(self):
        profile = Profile()
        with tempfile.TemporaryDirectory() as work:
            script = os.path.join(work, "hold.js")
            with open(script, "w") as f:
                f.write(HOLD_FIRST_PAINT)
            process = subprocess.Popen([profile.program(DRIVER), script], env=profile.env(),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            held = []
            try:
                window = find_window("Marrowbay")
                self.assertIsNotNone(window, "no startup window")
                x, y, width, height = window_geometry(window)
                root, frame = os.path.join(work, "root.png"), os.path.join(work, "frame.png")

                def shot():
                    subprocess.run(["import", "-window", "root", root], check=True)
                    subprocess.run(["convert", root, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage",
                                    frame], check=True)
                    return colours(frame)

                # A window mapped but not yet drawn still shows the screen beneath it.
                deadline = time.monotonic() + STUCK_AFTER
                seen = shot()
                while len(seen) > 1 and time.monotonic() < deadline:
                    seen = shot()
                background = {(12, 12, 14): width * height}
                self.assertEqual(seen, background)
                for _ in range(2):
                    time.sleep(0.2)
                    self.assertEqual(shot(), background)
                held = web_processes(process.pid)
                request_close(window)
                self.assertEqual(process.wait(timeout=STUCK_AFTER), 0)
            finally:
                if process.poll() is None:
                    held += web_processes(process.pid)
                    process.kill()
                    process.wait()
                # Busy in the held script, the page's process would not notice its host is gone.
                for pid in held:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                profile.close()


if __name__ == "__main__":
    unittest.main()
