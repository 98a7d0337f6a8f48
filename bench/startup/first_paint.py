"""Time from exec to the first paint of the startup page's wordmark, for the
host and for a bare GTK + WebKitGTK window, in alternating runs of one session.
usage: first_paint.py MARROWBAY BARE_WINDOW PAGE_DIR [RUNS]"""
import ctypes
import ctypes.util
import os
import statistics
import subprocess
import sys
import tempfile
import time

BOOT = ('window.__PINEWELL_BOOT_APPEARANCE__={"animatedStars":null,"chatScale":null,"palette":"pinewell",'
        '"uiScale":null};window.__MARROW_BOOT_LOCALE__={"locale":"en-GB","strings":{'
        '"Bringing your projects and saved work into view.":"Bringing your projects and saved work into view.",'
        '"Copy":"Copy","Opening your workspace":"Opening your workspace","Paste":"Paste",'
        '"Preparing Marrowbay":"Preparing Marrowbay","Text actions":"Text actions",'
        '"YOUR SPACE TO BUILD":"YOUR SPACE TO BUILD"}};')


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Screen:
    def __init__(self):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.display = self.x11.XOpenDisplay(None)
        self.root = self.x11.XDefaultRootWindow(self.display)
        self.width = self.x11.XDisplayWidth(self.display, 0)
        self.height = self.x11.XDisplayHeight(self.display, 0)

    def lilac_pixels(self, x, y, width, height):
        """Pixels of the wordmark's lilac end: a light dialog's grey is not one."""
        image = self.x11.XGetImage(self.display, self.root, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return 0
        data = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * height)
        stride = image.contents.bytes_per_line
        self.x11.XFree(image.contents.data)
        self.x11.XFree(image)
        count = 0
        for row in range(height):
            line = data[row * stride: row * stride + width * 4]
            for i in range(0, len(line), 4):
                b, g, r = line[i], line[i + 1], line[i + 2]
                if r > 150 and b > 220 and b - r > 25:
                    count += 1
        return count


def first_paint(screen, command, env):
    # The wordmark's right half, with the window centred on the screen.
    x = screen.width // 2
    y = (screen.height - 360) // 2 + 60
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < 30:
            if screen.lilac_pixels(x, y, 200, 80) >= 30:
                return time.monotonic() - start
            time.sleep(0.002)
        return None
    finally:
        process.kill()
        process.wait()
        time.sleep(0.3)  # the screen clears before the next run


def main():
    marrowbay, bare, page_dir = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 15
    screen = Screen()
    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, PINEWELL_DATA_DIR=data, LANG="C.UTF-8")
        for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            env.pop(name, None)
        times = {"host": [], "bare": []}
        first_paint(screen, [bare, page_dir, BOOT], env)  # warms the caches for both
        for _ in range(runs):
            for name, command in (("host", [marrowbay]), ("bare", [bare, page_dir, BOOT])):
                took = first_paint(screen, command, env)
                if took is not None:
                    times[name].append(took * 1000)
    for name, values in times.items():
        if not values:
            print("%s: never painted" % name)
            continue
        print("%s: runs %d, median %.1f ms, mean %.1f ms, min %.1f ms, max %.1f ms" % (
            name, len(values), statistics.median(values), statistics.mean(values), min(values), max(values)))
    if times["host"] and times["bare"]:
        ratio = statistics.median(times["host"]) / statistics.median(times["bare"])
        print("host / bare (medians): %.3f" % ratio)


if __name__ == "__main__":
    main()
