"""Shared pieces of the startup tests: data and resource directories and the
page driver."""
import json
import os
import shutil
import subprocess
import tempfile

from waits import PROGRAM_STUCK_AFTER
from x_windows import find_window, request_close, window_geometry  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(os.environ.get("MB_BINARY_DIR", ""), "bin", "startup_page_driver")
LOCALES = "lib/Marrowbay/runtime/payload/frontend/src/locales"


def _place_program(path, folder):
    """Links (or copies) an executable into `folder`, so that the resource
    directory it derives from its own location is the test's tree rather than
    the build's staged runtime."""
    target = os.path.join(folder, os.path.basename(path))
    if os.path.exists(target):
        return target
    try:
        os.link(path, target)
    except OSError:
        shutil.copy2(path, target)
    return target


class Profile:
    """A data directory and a resource tree beside the test's own copy of an
    executable: lib/Marrowbay holds the catalogues and no engine runtime."""

    def __init__(self, settings=None, workspace=None, catalogues=None):
        self._dir = tempfile.TemporaryDirectory()
        self.root = self._dir.name
        self.data = os.path.join(self.root, "data")
        os.makedirs(self.data)
        if settings is not None:
            with open(os.path.join(self.data, "settings.json"), "w") as out:
                json.dump(settings, out)
        if workspace is not None:
            with open(os.path.join(self.data, "workspace.json"), "w") as out:
                json.dump(workspace, out)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        folder = os.path.join(self.root, LOCALES)
        os.makedirs(folder)
        for tag, strings in (catalogues or {}).items():
            with open(os.path.join(folder, tag + ".json"), "w") as out:
                json.dump({"locale": tag, "strings": strings}, out)

    def env(self):
        env = dict(os.environ)
        for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"):
            env.pop(name, None)
        env.pop("APPDIR", None)
        env.pop("APPIMAGE", None)
        env.update(PINEWELL_DATA_DIR=self.data)
        return env

    def program(self, path):
        """The executable at `path`, placed in this profile's tree."""
        return _place_program(path, self.bin)

    def close(self):
        self._dir.cleanup()


def run_page(profile, checks, close=False, timeout=PROGRAM_STUCK_AFTER):
    """Runs the named observation steps of page_checks.js in the startup
    window; returns the report, or the exit status when `close` is set."""
    with open(os.path.join(HERE, "page_checks.js")) as source:
        body = source.read()
    prefix = "window.__STARTUP_CHECKS__=%s;window.__STARTUP_CLOSE__=%s;" % (json.dumps(checks), json.dumps(close))
    with tempfile.NamedTemporaryFile("w", suffix=".js") as script:
        script.write(prefix + body)
        script.flush()
        done = subprocess.run([profile.program(DRIVER), script.name], capture_output=True, timeout=timeout, env=profile.env())
    if close:
        return done.returncode, done.stdout.decode()
    if done.returncode != 0:
        raise AssertionError("driver ended with %d: %s" % (done.returncode, done.stderr.decode(errors="replace")))
    report = json.loads(done.stdout.decode().strip().splitlines()[-1])
    if "crashed" in report:
        raise AssertionError(report["crashed"])
    return report
