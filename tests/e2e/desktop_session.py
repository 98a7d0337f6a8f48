"""A scripted agent for the desktop tests: the real host with the fake agent
and the test frontend of tests/e2e/desktop/frontend, and helpers that read
the host's messages, answer the pages' calls, and drive X with xdotool."""

import itertools
import json
import os
import re
import time

from agent_harness import STUCK_AFTER, Host, check_confirmed, outcome, wait_for  # noqa: F401
from ordinary_user import UserSetup, as_user
from x_windows import (request_close, x_clipboard_text, x_window_exists, x_windows_named,  # noqa: F401
                       xdotool, xprop, xwininfo)

FRONTEND = os.path.join(os.environ["MB_SOURCE_DIR"], "tests", "e2e", "desktop", "frontend")


class Session:
    """One running host with its connected agent. Every "invoke" the pages
    make is answered with true unless a caller of `next` wants it."""

    def __init__(self, name, env=None, frontend=FRONTEND, before_start=None, preexec_fn=None, confirm=True):
        """before_start(host), when given, runs once the runtime is staged and
        before the host starts; preexec_fn in the host's process before it
        starts (Host.start). With `confirm` the agent confirms its start as an
        engine does, so that the readiness watchdog leaves a host alone however
        long a class shares it; a test of an unconfirmed start (a trial, the
        watchdog) passes False."""
        host = Host(name, frontend=frontend, env=env)
        if before_start:
            try:
                before_start(host)
            except Exception:
                host.close()
                raise
        self.host = host.start(preexec_fn=preexec_fn)
        self.seen = []  # every message read, in order
        self._unread = []  # read while confirming the start, for the next reads
        self._ids = itertools.count(1)
        try:
            self.agent = self.host.accept_agent()
            self.bootstrap = self.agent.read()
            if confirm:
                self.confirm_start()
        except Exception:
            self.host.close()
            raise

    def close(self):
        try:
            self.agent.close()
        finally:
            self.host.close()

    # Reading.

    def next(self, predicate, timeout=STUCK_AFTER, answer_invokes=True):
        """The first host message that satisfies predicate."""
        deadline = time.monotonic() + timeout
        while True:
            if self._unread:
                message = self._unread.pop(0)
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no matching message from the host")
                message = self.agent.read(left)
                self.seen.append(message)
            if predicate(message):
                return message
            if answer_invokes and message.get("type") == "invoke":
                self.agent.send({"type": "result", "id": message["id"], "value": True})

    def collect(self, seconds, predicate=lambda m: True):
        """Every matching message within the next `seconds`."""
        found = []
        deadline = time.monotonic() + seconds
        while True:
            try:
                found.append(self.next(predicate, max(0.01, deadline - time.monotonic())))
            except TimeoutError:
                return found
            if time.monotonic() >= deadline:
                return found

    def invoked(self, method, timeout=STUCK_AFTER, answer=True):
        """The next page call of `method` (its args), answered with `answer`."""
        message = self.next(lambda m: m.get("type") == "invoke" and m.get("method") == method, timeout)
        self.agent.send({"type": "result", "id": message["id"], "value": answer})
        return message

    # Host requests.

    def host_request(self, method, args=None, timeout=STUCK_AFTER):
        """The host-result for one request: ("value", v) or ("error", text)."""
        request_id = self._request(method, args)
        reply = self.next(lambda m: m.get("type") == "host-result" and m.get("id") == request_id, timeout)
        return outcome(reply)

    def _request(self, method, args):
        request_id = next(self._ids)
        self.agent.send({"type": "host", "id": request_id, "method": method, "args": args})
        return request_id

    def last_host_request(self, method, args=None, timeout=STUCK_AFTER):
        """host_request for a request after which the host ends the agent:
        None when the agent was ended before it could pass the answer on."""
        try:
            return self.host_request(method, args, timeout)
        except EOFError:
            return None

    def ok(self, method, args=None, timeout=STUCK_AFTER):
        kind, value = self.host_request(method, args, timeout)
        if kind != "value":
            raise AssertionError("%s failed: %s" % (method, value))
        return value

    def confirm_start(self):
        """Confirms the connected agent's start: "update-ready" naming the
        bootstrap's version, answered as confirmed. What else the host sent
        meanwhile (the first screen message, say) is left for the next reads."""
        version = self.bootstrap["version"]
        request_id = self._request("update-ready", {"version": version})
        others = []

        def answer(message):
            if message.get("type") == "host-result" and message.get("id") == request_id:
                return True
            others.append(message)
            return False
        reply = self.next(answer, answer_invokes=False)
        self._unread.extend(others)
        check_confirmed(outcome(reply), version)

    # Windows and pages.

    def open_window(self, label, args=None, show=True):
        """Creates the window, shows it and waits for its page; returns page-ready's args."""
        self.ok("window-create", dict(args or {}, window=label))
        if show:
            self.ok("window-op", {"window": label, "op": "show"})
        ready = self.next(lambda m: m.get("type") == "invoke" and m.get("method") == "page-ready"
                          and m.get("window") == label)
        self.agent.send({"type": "result", "id": ready["id"], "value": True})
        return ready["args"]

    def js_start(self, label, code):
        """Starts code in the page of `label`; returns the tag for js_wait."""
        tag = next(self._ids)
        self.agent.send({"type": "event", "window": label, "value": {"do": "js", "tag": tag, "code": code}})
        return tag

    def js(self, label, code, timeout=STUCK_AFTER):
        """Runs code in the page of `label`; ("ok", value) or ("error", text)."""
        return self.js_wait(self.js_start(label, code), timeout)

    def restart_when_stopped(self):
        """The main page asks for a restart once the service stops, and reports
        its outcome as the page call "restart-outcome"."""
        return self.js("main", """api.listen("pinewell-service-stopped", async () => {
            let outcome;
            try { outcome = { ok: true, value: await api.invoke('desktop_restart_service', {}) }; }
            catch (error) { outcome = { ok: false, error }; }
            call("restart-outcome", outcome);
          }); return 1;""")

    def written(self, data, timeout=STUCK_AFTER):
        """Writes `data` as the agent; True once the agent's write has returned."""
        mark = os.path.join(self.host.root, "written-%d-%d" % (len(self.seen), time.monotonic_ns()))
        self.agent.write_raw(data)
        self.agent.command("note " + mark)
        return wait_for(lambda: os.path.exists(mark), timeout)

    def js_wait(self, tag, timeout=STUCK_AFTER):
        message = self.next(lambda m: m.get("type") == "invoke" and m.get("method") == "js-result"
                            and m.get("args", {}).get("tag") == tag, timeout)
        self.agent.send({"type": "result", "id": message["id"], "value": True})
        args = message["args"]
        return ("ok", args["value"]) if args["ok"] else ("error", args["error"])


def session_as_user(test, name, uid, limit):
    """A Session whose host runs as the user `uid` under the process limit
    `limit`, with what that user needs set up; both end with `test`."""
    made = {}

    def before_start(host):
        made["user"] = UserSetup(host, uid)
    try:
        s = Session(name, before_start=before_start, preexec_fn=as_user(uid, limit))
    except BaseException:
        if "user" in made:
            made["user"].close()
        raise
    test.addCleanup(made["user"].close)
    test.addCleanup(s.close)
    return s


def dropped_lines(stderr, label):
    """The counts of the host's "Dropped N events" lines for the window `label`."""
    return [int(n) for n in re.findall(r"Dropped (\d+) events for the window `%s`: " % re.escape(label), stderr)]


# Waits with the harness, unlike the plain X helpers in x_windows.

def x_window_named(title, timeout=STUCK_AFTER):
    found = wait_for(lambda: x_windows_named(title), timeout)
    if not found:
        raise AssertionError("no X window titled %r" % title)
    return found[-1]
