"""How agents as engine teams write them end: shell agents that leave
background tools behind, close their input early or die at start-up. The
host notices each end, reports it and keeps nothing of the connection."""

import fcntl
import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import termios
import unittest

from agent_harness import FAKE_AGENT_DIR, TEST_FRONTEND, Host, wait_for
from test_channel import answer_reports
from x_windows import find_window, request_close, x_clipboard_text, x_window_exists, xdotool

STOPPED = "The agent service stopped. Saved work is retained."
LARGE = 2 * 1024 * 1024

# Shell helpers every agent below starts with: `say` writes one line to the
# host, `wait_for_line` reads the host's lines until one holds its argument.
PRELUDE = r"""#!/bin/sh
say() { printf '%s\n' "$1"; }
wait_for_line() {
  while IFS= read -r line; do
    case $line in *"$1"*) return 0 ;; esac
  done
  exit 9
}
open_main() {
  say '{"type":"host","id":1,"method":"window-create","args":{"window":"main"}}'
  say '{"type":"host","id":2,"method":"window-op","args":{"window":"main","op":"show"}}'
}
"""

# The first start leaves, the later ones become the scriptable fake agent.
FIRST_START_ONLY = r"""
if [ -e "$FAKE_AGENT_DIR/first.pid" ]; then exec /usr/bin/python3 "$(dirname "$0")/fake_agent.py"; fi
echo $$ > "$FAKE_AGENT_DIR/first.pid"
"""


def shell_host(name, body, **options):
    """A host whose agent is the shell script PRELUDE + body; the fake agent
    is staged beside it."""
    folder = os.path.join(os.environ["MB_BINARY_DIR"], "e2e-agent")
    os.makedirs(folder, exist_ok=True)
    with tempfile.NamedTemporaryFile("w", dir=folder, suffix=".sh") as script:
        script.write(PRELUDE + body)
        script.flush()
        return Host(name, agent=script.name, beside_agent=[os.path.join(FAKE_AGENT_DIR, "fake_agent.py")],
                    **options)


def read_pid(path, timeout=30.0):
    def ready():
        try:
            with open(path) as f:
                text = f.read()
            return int(text) if text.endswith("\n") else None
        except (OSError, ValueError):
            return None
    pid = wait_for(ready, timeout=timeout)
    if pid is None:
        raise AssertionError("no pid in %s" % path)
    return pid


def gone(pid):
    """True once the process is reaped (a zombie still has its /proc entry)."""
    return not os.path.exists("/proc/%d" % pid)


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except (OSError, TypeError):
        pass


def input_pipe_half_full(pid):
    """True once the standard input pipe of `pid` is half full: more than
    the short lines hold, so a large one is being written."""
    try:
        fd = os.open("/proc/%d/fd/0" % pid, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        # Until the holder's redirect has run, its input is still /dev/null.
        if not stat.S_ISFIFO(os.fstat(fd).st_mode):
            return False
        unread = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
        capacity = fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)
    finally:
        os.close(fd)
    return unread > capacity // 2


def counts(pid):
    """(threads, descriptors) of the process. Threads without a name of
    their own (the host's are unnamed; the engine's collector threads, which
    come and go, are named), and the kinds of descriptor a connection holds
    (pipes, process handles, event counters), as the toolkit opens files of
    its own from time to time."""
    with open("/proc/%d/comm" % pid) as f:
        unnamed = f.read()
    threads = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                threads += f.read() == unnamed
        except OSError:
            pass
    kinds = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        kinds += target.startswith(("pipe:", "anon_inode:"))
    return threads, kinds


class BackgroundChildHoldsTheOutput(unittest.TestCase):
    """The agent exits with status 1 and leaves a tool running that holds
    its output, as `git`, `npm` or a language server do."""

    def test_the_end_of_the_agent_is_noticed_whatever_its_child_holds(self):
        cases = [("in its group", "sleep 300 &"), ("in a session of its own", "setsid sleep 300 &")]
        for name, start_child in cases:
            with self.subTest(child=name):
                host = shell_host("child-holds", FIRST_START_ONLY + r"""
open_main
wait_for_line '"method":"page-ready"'
say '{"type":"event","value":{"do":"call","method":"never","args":{}}}'
wait_for_line '"method":"never"'
%s
echo $! > "$FAKE_AGENT_DIR/child.pid"
say '{"type":"event","value":{"written":"last"}}'
exit 1
""" % start_child)
                child = None
                try:
                    host.start()
                    first = read_pid(os.path.join(host.agent_dir, "first.pid"))
                    child = read_pid(os.path.join(host.agent_dir, "child.pid"))
                    # The page restarts the service once it hears of the end.
                    agent = host.accept_agent()
                    self.assertEqual(agent.read()["type"], "bootstrap")
                    outcome = answer_reports(agent, "call-outcome")["args"]
                    # The page reports the stop and every event, the last line the agent wrote
                    # among them, in any order.
                    stopped, last = None, None
                    while stopped is None or last is None:
                        seen = answer_reports(agent, "saw-event")["args"]
                        if seen["event"] == "pinewell-service-stopped":
                            stopped = seen
                        elif seen.get("payload") == {"written": "last"}:
                            last = seen
                    agent.close()
                    self.assertEqual(outcome, {"method": "never", "ok": False, "error": STOPPED})
                    self.assertIsNone(stopped["restart"])
                    self.assertTrue(wait_for(lambda: gone(first)), "the agent was not reaped")
                    if name == "in its group":
                        self.assertTrue(wait_for(lambda: gone(child)), "its group got no SIGTERM")
                    self.assertTrue(host.running())
                finally:
                    kill_quietly(child)
                    host.close()


class DescendantHoldsTheInputUnread(unittest.TestCase):
    """Each agent leaves a descendant in a session of its own that holds its
    input and never reads, has the page send it more than the pipe holds,
    and exits."""

    CYCLES = 20

    def test_ending_connections_releases_their_threads_and_descriptors(self):
        host = shell_host("input-held", r"""
# A job started in the background reads /dev/null unless told otherwise.
exec 3<&0
setsid sleep 300 <&3 3<&- &
exec 3<&-
echo $! > "$FAKE_AGENT_DIR/holder-$$"
if [ ! -e "$FAKE_AGENT_DIR/window" ]; then
  : > "$FAKE_AGENT_DIR/window"
  open_main
  wait_for_line '"method":"page-ready"'
else
  # The page is there already; it reports the end of the last agent.
  wait_for_line '"pinewell-service-stopped"'
fi
say '{"type":"event","value":{"do":"large","method":"large","size":%d}}'
while [ ! -e "$FAKE_AGENT_DIR/go-$$" ]; do sleep 0.05; done
exit 1
""" % LARGE)
        holders = []
        try:
            host.start()
            seen = set()

            def next_agent():
                """The pid of the next agent once its input is full, and its holder's."""
                def started():
                    names = [n for n in os.listdir(host.agent_dir) if n.startswith("holder-") and n not in seen]
                    return names[0] if names else None
                name = wait_for(started)
                self.assertIsNotNone(name, "no new agent started; standard error:\n" + host.stderr())
                seen.add(name)
                holder = read_pid(os.path.join(host.agent_dir, name))
                holders.append(holder)
                # The large call can never fit: the host's write waits from here on.
                self.assertTrue(wait_for(lambda: input_pipe_half_full(holder)),
                                "the large call never reached agent %d" % len(seen))
                return int(name[len("holder-"):]), holder

            before = None
            for cycle in range(self.CYCLES + 2):
                agent, _ = next_agent()
                if cycle == 1:
                    # The first restart has started what every later one reuses.
                    before = counts(host.process.pid)
                if cycle == self.CYCLES + 1:
                    break
                open(os.path.join(host.agent_dir, "go-%d" % agent), "w").close()
            # The connection of the last agent is as open as the one measured
            # before; threads of the toolkit come and go, hence some room.
            def settled():
                threads, descriptors = counts(host.process.pid)
                return threads <= before[0] + 3 and descriptors <= before[1] + 2
            wait_for(settled)
            after = counts(host.process.pid)
            self.assertLessEqual(after[0], before[0] + 3, "threads before %d, after %d connections %d" % (
                before[0], self.CYCLES, after[0]))
            self.assertLessEqual(after[1], before[1] + 2, "descriptors before %d, after %d connections %d" % (
                before[1], self.CYCLES, after[1]))
        finally:
            for holder in holders:
                kill_quietly(holder)
            host.close()


class InputClosedEarly(unittest.TestCase):
    """The agent closes its standard input and goes on working: every
    message to it fails, and what the host asked it to decide goes ahead."""

    def test_exit_and_close_go_ahead_when_the_agent_cannot_be_told(self):
        cases = [
            ("the agent destroys the last window", r"""
exec 0<&-
say '{"type":"host","id":1,"method":"window-op","args":{"window":"startup","op":"destroy"}}'
"""),
            ("the user closes the last window", r"""
open_main
wait_for_line '"id":2,"type":"host-result"'
exec 0<&-
: > "$FAKE_AGENT_DIR/input-closed"
"""),
        ]
        for name, body in cases:
            with self.subTest(case=name):
                # The bootstrap is read first: a launch fails whose bootstrap finds no reader.
                host = shell_host("input-closed", "IFS= read -r bootstrap\n" + body + "sleep 300\n")
                try:
                    host.start()
                    if name == "the user closes the last window":
                        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(host.agent_dir, "input-closed"))))
                        window = find_window("Marrowbay")
                        self.assertIsNotNone(window, "no main window")
                        request_close(window)
                        self.assertTrue(wait_for(lambda: not x_window_exists(window)),
                                        "the close request was swallowed")
                    self.assertEqual(host.wait(20), 0)
                except subprocess.TimeoutExpired:
                    self.fail("the host still runs with no window; standard error:\n" + host.stderr())
                finally:
                    host.close()


class AgentDiesAtStart(unittest.TestCase):
    def test_an_agent_that_ends_before_any_window_fails_the_start(self):
        # At once, before the host's bootstrap reaches it, or after it.
        cases = [
            ("exit 3", "exit status 3"),
            ("kill -TERM $$", "signal 15 (SIGTERM)"),
            ("IFS= read -r bootstrap; exit 4", "exit status 4"),
        ]
        for how, status in cases:
            with self.subTest(how=how):
                host = shell_host("dies-at-start", "echo 'engine: the database is locked' >&2\n%s\n" % how)
                try:
                    host.start()
                    reported = "Could not start Marrowbay: The agent service ended with %s.\n" % status
                    self.assertTrue(wait_for(lambda: reported in host.stderr()),
                                    "standard error:\n" + host.stderr())
                    # The agent's own reason stays on standard error, before the host's line.
                    text = host.stderr()
                    self.assertLess(text.index("engine: the database is locked\n"), text.index(reported))
                    self.assertTrue(find_window("Marrowbay \u00b7 Startup failed"), "no failed-start box")
                    self.assertTrue(host.running())  # the startup window stays until the user closes it
                finally:
                    host.close()

    def test_an_agent_that_ends_after_making_the_main_window_is_started_again_by_its_page(self):
        # The restart's status texts come in German, so the startup window
        # shows whose they are. It starts in French, with its own texts only:
        # the page shows them once its scripts have run, and so listens.
        restarted = {"Starting your assistant": "Assistent startet neu",
                     "Your projects and conversations are ready to come into view.": "Gleich geht es weiter."}
        folder = os.path.join(os.environ["MB_BINARY_DIR"], "e2e-agent")
        os.makedirs(folder, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=folder) as frontend:
            shutil.copytree(TEST_FRONTEND, frontend, dirs_exist_ok=True)
            locales = os.path.join(frontend, "src", "locales")
            os.makedirs(locales)
            with open(os.path.join(locales, "de.json"), "w") as f:
                json.dump({"locale": "de", "strings": restarted}, f)
            with open(os.path.join(locales, "fr.json"), "w") as f:
                json.dump({"locale": "fr", "strings": {"YOUR SPACE TO BUILD": "VOTRE ESPACE"}}, f)
            host = Host("ends-before-show", frontend=frontend)
        write_language(host, "fr")
        host.start()
        try:
            window = find_window("Marrowbay")
            self.assertIsNotNone(window, "no startup window")
            # A status sent before the page listens is lost, as it should be.
            self.assertIsNotNone(wait_for(lambda: startup_text_when(window, "VOTRE ESPACE")),
                                 "the startup page never ran its scripts")
            agent = host.accept_agent()
            agent.read()  # bootstrap
            # The main window is made, never shown; its page listens.
            self.assertIn("value", agent.host("window-create", {"window": "main"}, id=1))
            ready = agent.read_until(lambda m: m.get("type") == "invoke" and m.get("method") == "page-ready")
            agent.send({"type": "result", "id": ready["id"], "value": True})
            write_language(host, "de")
            agent.command("exit 3")
            agent.close()
            # The page hears of the end and starts the service again.
            agent = host.accept_agent()
            self.assertEqual(agent.read()["type"], "bootstrap")
            stopped = answer_reports(agent, "saw-event")
            agent.close()
            self.assertEqual(stopped["args"]["event"], "pinewell-service-stopped")
            self.assertIsNone(stopped["args"]["restart"])
            self.assertNotIn("Could not start Marrowbay", host.stderr())
            # The startup window still stands and shows the restart's texts.
            self.assertTrue(x_window_exists(window), "no startup window")
            text = wait_for(lambda: startup_text_when(window, "Gleich geht es weiter."))
            self.assertIn("Assistent startet neu", text or "", "the startup window shows:\n%s" % startup_text(window))
        finally:
            host.close()


def write_language(host, tag):
    os.makedirs(host.data_dir, exist_ok=True)
    with open(os.path.join(host.data_dir, "settings.json"), "w") as f:
        json.dump({"values": {"ui.language": tag}}, f)


def startup_text(window):
    """The text of the startup window's page, selected and copied as a user would."""
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "ctrl+a", "ctrl+c")
    return x_clipboard_text() or ""


def startup_text_when(window, part):
    text = startup_text(window)
    return text if part in text else None


if __name__ == "__main__":
    unittest.main()
