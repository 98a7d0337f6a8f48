"""The channel between a real host and a scripted agent: limits, junk lines,
events, results and pending requests as a page sees them."""

import json
import unittest

from agent_harness import STUCK_AFTER, Host, wait_for

LIMIT = 64 * 1024 * 1024


def started(name, confirm=True):
    """A host and its agent with the main window's page ready; with `confirm`
    the agent has confirmed its start, so that the readiness watchdog leaves
    it alone however long the test takes."""
    host = Host(name).start()
    agent = host.accept_agent()
    bootstrap = agent.read()
    if confirm:
        agent.confirm_start(bootstrap["version"])
    agent.open_main_window()
    ready = agent.read_until(lambda m: m.get("type") == "invoke" and m.get("method") == "page-ready")
    agent.send({"type": "result", "id": ready["id"], "value": True})
    return host, agent


def answer_reports(agent, method, timeout=STUCK_AFTER):
    """The next page report named `method`; every report on the way is
    answered, so none of them stays pending."""
    def wanted(message):
        if message.get("type") != "invoke":
            return False
        if message.get("method") in ("saw-event", "call-outcome", "burst-outcome", "restart-outcome"):
            agent.send({"type": "result", "id": message["id"], "value": True})
        return message.get("method") == method
    return agent.read_until(wanted, timeout)


class Channel(unittest.TestCase):
    def setUp(self):
        self.host, self.agent = started("channel")

    def tearDown(self):
        self.agent.close()
        self.host.close()

    def test_junk_lines_are_skipped_and_the_event_payload_arrives_unchanged(self):
        for junk in [b"\n", b"   \n", b"42\n", b'"host"\n', b"not json\n", b'{"type":"event","type":"x"}\n',
                     b'{"type":7}\n', b'{"type":"other"}\n', b'["event",null,"main","pinewell:event",null]\n',
                     b'{"type":"event","channel":"bad name!"}\n']:
            self.agent.write_raw(junk)
        # Members out of order with blanks: a re-serialised payload would sort them.
        self.agent.write_raw(b'{"type":"event","value":{ "b" : 1, "a" : [2, 3] }}\n')
        seen = answer_reports(self.agent, "saw-event")
        self.assertEqual(seen["args"]["event"], "pinewell:event")
        self.assertEqual(seen["args"]["text"], '{"b":1,"a":[2,3]}')
        # Named channel and the positional form.
        self.agent.send({"type": "event", "channel": "custom/channel_1", "window": "main", "value": None})
        self.assertEqual(answer_reports(self.agent, "saw-event")["args"],
                         {"event": "custom/channel_1", "payload": None, "text": "null"})
        self.agent.write_raw(b'["event",null,"main","pinewell:event",null,5]\n')
        self.assertEqual(answer_reports(self.agent, "saw-event")["args"]["payload"], 5)
        self.assertTrue(self.host.running())

    def test_event_names_in_any_script_and_the_empty_name_are_listened_to_and_delivered(self):
        names = ["\u00e9v\u00e9nement", "\u4e8b\u4ef6", ""]
        self.agent.send({"type": "event", "value": {"do": "listen", "names": names}})
        outcome = answer_reports(self.agent, "listen-outcome")
        self.agent.send({"type": "result", "id": outcome["id"], "value": True})
        self.assertEqual(outcome["args"], [True, True, True])
        for number, name in enumerate(names):
            # Written as UTF-8, as most agents write it.
            self.agent.write_raw(json.dumps({"type": "event", "channel": name, "value": number},
                                            ensure_ascii=False).encode() + b"\n")
            # The page's report of the "listen" event itself is passed over.
            seen = self.agent.read_until(lambda m: m.get("type") == "invoke" and m.get("method") == "saw-event"
                                         and m["args"].get("event") != "pinewell:event")
            self.agent.send({"type": "result", "id": seen["id"], "value": True})
            self.assertEqual(seen["args"], {"event": name, "payload": number, "text": str(number)})

    def test_results_reach_the_page_by_id(self):
        for method in ["one", "two"]:
            self.agent.send({"type": "event", "value": {"do": "call", "method": method, "args": None}})
        calls = [self.agent.read_until(lambda m: m.get("type") == "invoke" and m.get("method") in ("one", "two"))
                 for _ in range(2)]
        self.assertNotEqual(calls[1]["id"], calls[0]["id"])
        self.assertEqual(calls[0]["channel"], "pinewell:invoke")
        by_method = {c["method"]: c for c in calls}
        # Answered in the other order; an error member that is not a string is ignored.
        self.agent.send({"type": "result", "id": by_method["two"]["id"], "error": "it failed"})
        self.agent.send({"type": "result", "id": by_method["one"]["id"], "error": 1, "value": {"x": 1}})
        outcomes = {}
        for _ in range(2):
            args = answer_reports(self.agent, "call-outcome")["args"]
            outcomes[args["method"]] = args
        self.assertEqual(outcomes["one"], {"method": "one", "ok": True, "value": {"x": 1}})
        self.assertEqual(outcomes["two"], {"method": "two", "ok": False, "error": "it failed"})

    def test_result_values_reach_the_page_as_the_agent_wrote_them(self):
        # The value's text goes to the page as received: what the page reads
        # is what JSON.parse makes of the agent's own bytes.
        large = "é😀\u2028x" * 150000  # beyond one 64 KiB piece of the reply
        # The page's numbers are doubles: the 20-digit integer comes back rounded.
        cases = [
            (rb'{ "b" : [1.50, -0, 1e2, 12345678901234567890], "a" : "\u00e9\ud83d\ude00\n\"\\" }',
             {"a": "é😀\n\"\\", "b": [1.5, 0, 100, 12345678901234567000]}),
            (json.dumps(large, ensure_ascii=False).encode(), large),
            (b"[]", []),
            (b"null", None),
        ]
        for raw, expected in cases:
            self.agent.send({"type": "event", "value": {"do": "call", "method": "raw", "args": None}})
            call = self.agent.read_until(lambda m: m.get("type") == "invoke" and m.get("method") == "raw")
            self.agent.write_raw(b'{"type":"result","id":%d,"value":%s}\n' % (call["id"], raw))
            outcome = answer_reports(self.agent, "call-outcome")["args"]
            self.assertEqual(outcome, {"method": "raw", "ok": True, "value": expected}, raw[:80])

    def test_pending_limit_of_256(self):
        self.agent.send({"type": "event", "value": {"do": "burst", "method": "hold", "count": 257}})
        holds = [answer_reports(self.agent, "hold") for _ in range(256)]
        self.assertEqual(len({h["id"] for h in holds}), 256)
        for hold in holds:
            self.agent.send({"type": "result", "id": hold["id"], "value": None})
        outcome = answer_reports(self.agent, "burst-outcome")
        self.assertEqual(outcome["args"], {"fulfilled": 256, "rejected": ["Too many pending app requests."]})

    def test_calls_reach_the_agent_in_the_order_the_page_made_them(self):
        self.agent.send({"type": "event", "value": {"do": "burst", "method": "ordered", "count": 200}})
        calls = [answer_reports(self.agent, "ordered") for _ in range(200)]
        self.assertEqual([c["args"]["i"] for c in calls], list(range(200)))
        ids = [c["id"] for c in calls]
        self.assertEqual(ids, sorted(ids))
        for call in calls:
            self.agent.send({"type": "result", "id": call["id"], "value": call["args"]["i"]})
        outcome = answer_reports(self.agent, "burst-outcome")
        self.assertEqual(outcome["args"], {"fulfilled": 200, "rejected": []})

    def test_a_line_that_is_not_utf8_disconnects_and_says_why(self):
        self.agent.write_raw(b'{"type":"event","value":"\xff"}\n')
        self.assertTrue(self.agent.input_closed())
        self.assertEqual(self.host.stderr().count("Disconnected the agent service: "), 1)
        self.assertIn("Disconnected the agent service: Invalid native app message encoding.\n", self.host.stderr())

    def test_line_of_exactly_64_mib_is_accepted(self):
        # {"type":"event","value":"xxx…"} + LF = LIMIT bytes.
        head, tail = b'{"type":"event","value":"', b'"}\n'
        self.agent.write_raw(head + b"x" * (LIMIT - len(head) - len(tail)) + tail)
        seen = answer_reports(self.agent, "saw-event", timeout=120)
        self.assertEqual(seen["args"]["length"], LIMIT - len(head) - len(tail) + 2)  # with its quotes
        self.assertTrue(self.host.running())

    def test_one_byte_more_disconnects_before_the_line_feed(self):
        head = b'{"type":"event","value":"'
        self.agent.write_raw(head + b"x" * (LIMIT + 1 - len(head)))
        self.assertTrue(self.agent.input_closed())
        self.assertIn("Disconnected the agent service: App message exceeds the native bridge limit.\n",
                      self.host.stderr())
        # The page restarts the service and tells the new agent what it saw.
        agent = self.host.accept_agent()
        self.assertEqual(agent.read()["type"], "bootstrap")
        stopped = answer_reports(agent, "saw-event")
        agent.close()
        self.assertEqual(stopped["args"], {"event": "pinewell-service-stopped", "restart": None,
                                           "payload": {"message": "The agent service stopped. Your saved work is retained."}})


if __name__ == "__main__":
    unittest.main()
