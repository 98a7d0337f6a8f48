"""The end of an agent service: disconnect, restart and the exit handshake."""

import os
import select
import signal
import time
import unittest

from agent_harness import Host, process_exists, same_size_edit, wait_for
from test_channel import answer_reports, started


class Disconnect(unittest.TestCase):
    def setUp(self):
        self.host, self.agent = started("disconnect")

    def tearDown(self):
        self.agent.close()
        self.host.close()

    def test_sigterm_to_the_group_then_sigkill_to_the_agent(self):
        info = self.agent.start_info()
        marker = os.path.join(self.host.root, "child-term")
        self.agent.command("spawn-child " + marker)
        self.assertTrue(wait_for(lambda: os.path.exists(marker + ".ready")))
        self.agent.command("ignore-term")
        self.agent.command("close-stdout")  # the host sees the end of the agent's output
        self.assertTrue(self.agent.input_closed())
        # The agent ignored SIGTERM and is gone all the same; its child got SIGTERM.
        self.assertTrue(wait_for(lambda: not process_exists(info["pid"])))
        self.assertTrue(wait_for(lambda: os.path.exists(marker)))
        with open(marker) as f:
            self.assertEqual(f.read(), "TERM")
        # The page restarts the service and the new agent hears what happened.
        agent = self.host.accept_agent()
        self.assertEqual(agent.read()["type"], "bootstrap")
        stopped = answer_reports(agent, "saw-event")
        agent.close()
        self.assertEqual(stopped["args"]["event"], "pinewell-service-stopped")
        self.assertIsNone(stopped["args"]["restart"])
        self.assertNotEqual(agent.start_info()["pid"], info["pid"])

    def test_unfinished_last_line_ends_the_connection(self):
        self.agent.write_raw(b'{"type":"event"')
        self.agent.command("close-stdout")
        self.assertTrue(self.agent.input_closed())
        # The agent's own end, not a disconnect the host decided on.
        self.assertNotIn("Disconnected the agent service", self.host.stderr())

    def test_pending_calls_fail_when_the_agent_goes(self):
        self.agent.send({"type": "event", "value": {"do": "call", "method": "never", "args": {}}})
        answer_reports(self.agent, "never")
        self.agent.command("exit 3")
        agent = self.host.accept_agent()
        agent.read()
        outcome = answer_reports(agent, "call-outcome")
        agent.close()
        self.assertEqual(outcome["args"], {"method": "never", "ok": False,
                                           "error": "The agent service stopped. Saved work is retained."})

    def test_restart_while_connected_is_refused(self):
        self.agent.send({"type": "event", "value": {"do": "restart"}})
        outcome = answer_reports(self.agent, "restart-outcome")
        self.assertEqual(outcome["args"], {"ok": False, "error": "The service is still connected."})


class FailedRestart(unittest.TestCase):
    def test_a_restart_that_cannot_start_the_agent_says_why_on_standard_error(self):
        host, agent = started("badrestart")
        try:
            # The agent's release file no longer matches its signed hash; the
            # page restarts the service when the running agent ends.
            path = os.path.join(host.runtime, "payload", "agent", "pinewell-agent")
            same_size_edit(path)
            agent.command("exit 3")
            text = wait_for(lambda: "Could not start" in host.stderr() and host.stderr())
            self.assertTrue(text, "nothing on standard error:\n" + host.stderr())
            self.assertIn("Could not start Marrowbay: Select verified native runtime: invalid update metadata: "
                          "file hash mismatch: agent/pinewell-agent\n", text)
            self.assertTrue(host.running())
        finally:
            agent.close()
            host.close()


class Readiness(unittest.TestCase):
    def test_update_ready_confirms_only_the_booted_version(self):
        host, agent = started("ready", confirm=False)
        try:
            cases = [
                ({"version": "1.0.1"}, {"error": "Native startup version does not match the verified release."}),
                (None, {"error": "Native startup version does not match the verified release."}),
                ({"version": "1.0.0"}, {"value": {"ready": True, "version": "1.0.0"}}),
                ({"version": "1.0.0"}, {"value": {"ready": True, "version": "1.0.0"}}),
            ]
            for args, answer in cases:
                reply = agent.host("update-ready", args, id=11)
                self.assertEqual(reply, {"id": 11, "type": "host-result", **answer}, args)
        finally:
            agent.close()
            host.close()


class ExitHandshake(unittest.TestCase):
    def test_closing_the_last_window_asks_the_agent_first(self):
        host, agent = started("handshake")
        pid = agent.start_info()["pid"]
        try:
            # No window left: the exit request goes to the agent instead.
            for label in ("startup", "main"):
                agent.host("window-op", {"window": label, "op": "destroy"}, id=7)
            self.assertEqual(agent.read_until(lambda m: m.get("type") == "app-quit"), {"type": "app-quit"})
            self.assertTrue(host.running())
            reply = agent.last_host("quit", id=8)
            self.assertIn(reply, ({"id": 8, "type": "host-result", "value": True}, None))
            self.assertEqual(host.wait(), 0)
            self.assertFalse(process_exists(pid))  # stopped and reaped on the way out
        finally:
            agent.close()
            host.close()


def agent_processes(host):
    """Agents started for this host (their environment names its socket and
    the desktop host, the toolkit's helpers carry the first only), whoever
    their parent is now."""
    needle = ("FAKE_AGENT_SOCKET=" + host.socket_path).encode() + b"\0"
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != host.process.pid:
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    environment = f.read()
                    if needle in environment and b"\0PINEWELL_DESKTOP_HOST=" in environment:
                        found.append(int(name))
            except OSError:
                pass
    return found


def wait_for_trace_step(host, fifo, step, timeout=60.0):
    seen = b""
    deadline = time.monotonic() + timeout
    while (" %s\n" % step).encode() not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fifo], [], [], left)[0]:
            raise AssertionError("no %r in the startup trace: %r; host %s, its standard error:\n%s" % (
                step, seen, "running" if host.running() else "ended with %s" % host.process.poll(),
                host.stderr()))
        seen += os.read(fifo, 65536)


def ignores_sigterm(pid):
    with open("/proc/%d/status" % pid) as f:
        ignored = next(int(line.split()[1], 16) for line in f if line.startswith("SigIgn:"))
    return bool(ignored & (1 << (signal.SIGTERM - 1)))


class EndSignals(unittest.TestCase):
    def test_a_signalled_host_ends_its_agent_on_the_way_out(self):
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signum.name):
                host, agent = started("signal-" + signum.name.lower())
                try:
                    pid = agent.start_info()["pid"]
                    marker = os.path.join(host.root, "child-term")
                    agent.command("spawn-child " + marker)
                    self.assertTrue(wait_for(lambda: os.path.exists(marker + ".ready")))
                    agent.command("ignore-term")
                    # Signalled only once the agent has read every command: one still
                    # unread when it is killed would reset the connection.
                    self.assertTrue(wait_for(lambda: ignores_sigterm(pid)))
                    host.process.send_signal(signum)
                    # The host still dies of the signal, as its parent expects.
                    self.assertEqual(host.wait(), -signum)
                    self.assertTrue(agent.input_closed())
                    self.assertFalse(process_exists(pid))  # killed and reaped before the host ended
                    self.assertTrue(wait_for(lambda: os.path.exists(marker)))  # its group got SIGTERM
                finally:
                    agent.close()
                    host.close()

    def test_a_host_signalled_while_it_spawns_its_agent_leaves_none_behind(self):
        # The signal lands as the agent is being started; a host that ends
        # then must not leave the new agent running on its own.
        for attempt in range(12):
            with self.subTest(attempt=attempt):
                host = Host("signal-at-spawn")
                os.mkfifo(host.trace)
                # Read end open first: the host's trace writes never block or fail.
                fifo = os.open(host.trace, os.O_RDONLY | os.O_NONBLOCK)
                # A writer of our own keeps the reader waiting between the host's lines.
                keep_open = os.open(host.trace, os.O_WRONLY)
                try:
                    host.start()
                    wait_for_trace_step(host, fifo, "spawn-agent")
                    host.process.send_signal(signal.SIGTERM)
                    self.assertEqual(host.wait(), -signal.SIGTERM)
                    self.assertEqual(agent_processes(host), [])
                finally:
                    for pid in agent_processes(host):
                        os.kill(pid, signal.SIGKILL)
                    os.close(keep_open)
                    os.close(fifo)
                    host.close()


if __name__ == "__main__":
    unittest.main()
