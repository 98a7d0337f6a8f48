"""A reload storm: two pets whose every new document opens prompt(),
confirm() or alert() one after another until a deadline, each flooded with
events whose every one the page reports back, while the agent sends "window-op"
"reload" and "window-create" back to back without waiting for the answers.
Afterwards every page's calls reach the agent, and no dialog of a document
that is gone is on screen."""
import itertools
import json
import queue
import random
import select
import threading
import time
import unittest

from desktop_session import STUCK_AFTER, Session, wait_for, x_window_named, xdotool
from test_script_dialogs import window_look

PETS = {"pet-a": {"x": 1050, "y": 0}, "pet-b": {"x": 1050, "y": 300}}
STORM_SECONDS = 15
MOST_EVENTS = 3000
LARGEST_PAD = 3 * 1024
# The longest pause between two of the agent's requests.
PAUSE = 0.05
# The one refusal a page may meet here: the host's bound on calls waiting
# for the agent, which a flood of reports reaches.
TOO_MANY_PENDING = "Too many pending app requests."

# Left for every new document of a pet until the storm's deadline: it asks
# before it is left, every third one first spends 4 s in a script (its web
# process stops answering), then it opens dialogs of each kind in turn, the
# next as soon as the last is answered.
DIALOGS_UNTIL_DEADLINE = """
const until = Number(localStorage.getItem("storm-until") || 0);
const open = [() => prompt("name?", "pine"), () => confirm("sure?"), () => alert("held")];
let turn = Number(localStorage.getItem("storm-turn/" + window.__PINEWELL_WINDOW__) || 0);
localStorage.setItem("storm-turn/" + window.__PINEWELL_WINDOW__, String(turn + 1));
addEventListener("beforeunload", (event) => {
  if (Date.now() < until) { event.preventDefault(); event.returnValue = "stay"; }
});
if (turn % 3 === 0 && Date.now() < until) {
  const start = Date.now();
  while (Date.now() - start < 4000) {}
}
const again = () => {
  if (Date.now() >= until) return;
  open[turn++ % open.length]();
  setTimeout(again, 0);
};
again();
"""


class AgentDuringStorm:
    """The agent during the storm: one thread reads the host's lines and
    answers every page call at once, as an agent that goes on with its own
    work does; one writes what the test queues, answers first."""

    def __init__(self, session):
        self.s = session
        self.writes = queue.PriorityQueue()
        self.order = itertools.count()
        self.seen = queue.Queue()
        self.stopping = threading.Event()
        self.failures = []
        # Blocking for both threads: a timeout would make it non-blocking for the other too.
        session.agent.sock.settimeout(None)
        self.threads = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._write, daemon=True)]
        for thread in self.threads:
            thread.start()

    def send(self, message, first=False):
        data = json.dumps(message, separators=(",", ":")).encode() + b"\n"
        self.write_raw(data, first)

    def write_raw(self, data, first=False):
        self.writes.put((0 if first else 1, next(self.order), b"data %d\n" % len(data) + data))

    def waiting(self):
        return self.writes.qsize()

    def _write(self):
        try:
            while True:
                _, _, frame = self.writes.get()
                if frame is None:
                    return
                self.s.agent.sock.sendall(frame)
        except Exception as error:  # noqa: BLE001 - reported by stop()
            self.failures.append(error)

    def _read(self):
        sock = self.s.agent.sock
        buffer, self.s.agent._buffer = self.s.agent._buffer, b""
        try:
            while not self.stopping.is_set():
                if select.select([sock], [], [], 0.2)[0]:
                    chunk = sock.recv(1 << 20)
                    if not chunk:
                        raise EOFError("the host closed the agent's input")
                    buffer += chunk
                while b"\n" in buffer:
                    line, _, buffer = buffer.partition(b"\n")
                    message = json.loads(line)
                    if message.get("type") == "invoke":
                        self.send({"type": "result", "id": message["id"], "value": True}, first=True)
                    self.seen.put(message)
        except Exception as error:  # noqa: BLE001 - reported by stop()
            self.failures.append(error)
        self.s.agent._buffer = buffer

    def stop(self):
        """Once all that was queued is written."""
        self.writes.put((2, next(self.order), None))
        self.threads[1].join()
        self.stopping.set()
        self.threads[0].join()
        if self.failures:
            raise AssertionError("the agent's threads failed: %r" % self.failures)


def flood(label, count, pad):
    return b"".join(b'{"type":"event","window":"%s","channel":"pinewell:event","value":{"n":%d,"pad":"%s"}}\n'
                    % (label.encode(), n, b"x" * pad) for n in range(count))


class ReloadStorm(unittest.TestCase):
    def setUp(self):
        self.s = Session("reload-storm")
        self.addCleanup(self.s.close)
        self.s.open_window("main", {"width": 1000, "height": 700, "x": 0, "y": 0})
        self.looks = {}
        for label, place in PETS.items():
            self.s.open_window(label, dict(place, width=200, height=150))
            self.s.ok("window-op", {"window": label, "op": "title", "title": label + "-title"})
            window = x_window_named(label + "-title")
            self.looks[label] = (window, window_look(window))

    def storm(self, seconds, rng):
        """The agent's storm; returns the ids of the requests it sent."""
        until_ms = self.s.js("main", "const until = Date.now() + %d; localStorage.setItem('storm-until', String(until));"
                                     " return until;" % (seconds * 1000))
        self.assertEqual(until_ms[0], "ok")
        for label in PETS:
            self.s.js("main", "localStorage.setItem(%r, %r); return 1;" % ("at-load/" + label, DIALOGS_UNTIL_DEADLINE))
        agent = AgentDuringStorm(self.s)
        clicking = threading.Event()

        def click():
            # A page asks before it is left only once the user has used it.
            while not clicking.is_set():
                for label in PETS:
                    xdotool("mousemove", "--window", self.looks[label][0], 100, 75, "click", "1")
        clicker = threading.Thread(target=click, daemon=True)
        clicker.start()
        sent = []
        try:
            end = time.monotonic() + seconds
            request_id = 100000
            while time.monotonic() < end:
                label = rng.choice(list(PETS))
                if rng.random() < 0.3 and agent.waiting() < 8:
                    agent.write_raw(flood(label, rng.randrange(MOST_EVENTS + 1), rng.randrange(LARGEST_PAD + 1)))
                request_id += 1
                if rng.random() < 0.5:
                    request = {"method": "window-op", "args": {"window": label, "op": "reload"}}
                else:
                    request = {"method": "window-create", "args": dict(PETS[label], window=label)}
                agent.send(dict(request, type="host", id=request_id))
                sent.append(request_id)
                time.sleep(rng.random() * PAUSE)
        finally:
            clicking.set()
            clicker.join()
            agent.stop()
        return sent, agent.seen

    def refusals(self, messages):
        """The refused calls the pages told, as (window, method, error)."""
        return [(m.get("window"), call["method"], call["error"]) for m in messages
                if m.get("type") == "invoke" and m.get("method") == "refused-calls" for call in m["args"]["calls"]]

    def assert_page_answers(self, label):
        """A reload of the page answers true; its new document says it is
        ready and runs code, whose result reaches the agent."""
        self.assertEqual(self.s.host_request("window-op", {"window": label, "op": "reload"}), ("value", True))
        try:
            ready = self.s.next(lambda m: m.get("type") == "invoke" and m.get("method") == "page-ready"
                                and m.get("window") == label)
        except TimeoutError:
            told = [r for r in self.refusals(self.s.seen) if r[0] == label]
            self.fail("no page-ready from %s in %d s after the storm; its refused calls: %r" % (label, STUCK_AFTER, told))
        self.s.agent.send({"type": "result", "id": ready["id"], "value": True})
        self.assertEqual(self.s.js(label, "return 6 * 7;"), ("ok", 42), label)

    def test_every_page_answers_after_a_reload_storm(self):
        rng = random.Random(43)
        sent, seen = self.storm(STORM_SECONDS, rng)
        answered = set()
        during = []
        while not seen.empty():
            message = seen.get()
            during.append(message)
            if message.get("type") == "host-result":
                answered.add(message["id"])

        def all_answered():
            for message in self.s.collect(0.5, lambda m: m.get("type") == "host-result"):
                answered.add(message["id"])
            return set(sent) <= answered
        self.assertTrue(wait_for(all_answered), "answers to %d of %d requests" % (len(answered & set(sent)), len(sent)))
        for label in ["main", *PETS]:
            with self.subTest(label):
                if label == "main":
                    self.assertEqual(self.s.js(label, "return 6 * 7;"), ("ok", 42))
                else:
                    self.assert_page_answers(label)
        with self.subTest("refusals"):
            told = self.refusals(during + self.s.seen)
            self.assertEqual({error for _, _, error in told} - {TOO_MANY_PENDING}, set(), told)
        for label, (window, look) in self.looks.items():
            with self.subTest(label, dialog="gone"):
                self.assertTrue(wait_for(lambda: window_look(window) == look, 30),
                                "a dialog of an older document is still shown")


if __name__ == "__main__":
    unittest.main()
