"""The "--legacy-key" helper mode against a private session bus: gnome-keyring
as the Secret Service, and our fake KDE Wallet and fake Secret Service."""

import base64
import os
import subprocess
import unittest

from private_bus import PrivateBus, tool

MARROWBAY = os.environ["MARROWBAY"]
FAILURE = "The original protected credential key is unavailable.\n"
DH = "dh-ietf1024-sha256-aes128-cbc-pkcs7"
APP = "s:Pinewell Live"


def key_line(secret):
    return '{"key":"%s"}\n' % base64.b64encode(secret.encode()).decode()


def wallet(name, network="s:kdewallet", handle="i:3", password="s:wallet-key"):
    return "%s:networkWallet=%s;open=%s;readPassword=%s" % (name, network, handle, password)


class LegacyKeyTest(unittest.TestCase):
    def setUp(self):
        self.bus = PrivateBus()
        self.addCleanup(self.bus.close)
        self.log = os.path.join(self.bus.root, "calls.log")

    def run_mode(self, *extra, env=None):
        return subprocess.run([MARROWBAY, "--legacy-key", *extra], env=env or self.bus.env,
                              capture_output=True, text=True, timeout=120)

    def assert_key(self, result, secret):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, key_line(secret), ""))

    def assert_failure(self, result):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", FAILURE))

    def start_wallets(self, *specs):
        self.bus.start_service([tool("fake_kwallet"), "--log", self.log, *specs])

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line.rstrip("\n").split("\t") for line in f]

    def store(self, secret, *attributes):
        result = self.bus.secret_tool("store", "--label=legacy", "application", "Pinewell Live",
                                      *attributes, stdin=secret)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_no_session_bus_at_all(self):
        env = dict(self.bus.env)
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.bus.root, "no-such-bus")
        env.pop("DISPLAY", None)  # no X11 autolaunch of a bus either
        self.assert_failure(self.run_mode(env=env))

    def test_empty_bus(self):
        self.assert_failure(self.run_mode())

    def test_secret_service_item_gives_the_key(self):
        self.bus.start_keyring()
        self.store("légacy-key/+=")
        self.assert_key(self.run_mode(), "légacy-key/+=")
        self.assert_key(self.run_mode("--legacy-key", "extra", "--isolated-profile"), "légacy-key/+=")

    def test_empty_secret_is_skipped_for_the_next_item(self):
        self.bus.start_keyring()
        self.store("", "slot", "1")
        self.store("second-key", "slot", "2")
        self.assert_key(self.run_mode(), "second-key")

    def test_locked_item_that_stays_locked_falls_through_to_the_wallet(self):
        # No prompter can run on this bus: the unlock prompt ends dismissed.
        self.bus.start_keyring()
        self.store("locked-key")
        result = subprocess.run(
            ["gdbus", "call", "--session", "-d", "org.freedesktop.secrets", "-o", "/org/freedesktop/secrets",
             "-m", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"],
            env=self.bus.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.start_wallets(wallet("kwalletd6"))
        self.assert_key(self.run_mode(), "wallet-key")

    def test_other_attributes_do_not_match(self):
        self.bus.start_keyring()
        result = self.bus.secret_tool("store", "--label=other", "application", "Someone Else",
                                      stdin="not-ours")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_failure(self.run_mode())

    def test_secret_service_wins_and_wallet_is_not_asked(self):
        self.bus.start_keyring()
        self.store("service-key")
        self.start_wallets(wallet("kwalletd6"), wallet("kwalletd5"), wallet("kwalletd"))
        self.assert_key(self.run_mode(), "service-key")
        self.assertEqual(self.calls(), [])

    def test_wallet_services_in_order(self):
        open_args = ["s:kdewallet", "x:0", APP]
        read_args = lambda handle: [handle, "s:Chromium Keys", "s:Chromium Safe Storage", APP]
        cases = [
            ("only kwalletd5 present",
             [wallet("kwalletd5", password="s:five")], "five",
             [["kwalletd5", "networkWallet", ""], ["kwalletd5", "open", *open_args],
              ["kwalletd5", "readPassword", *read_args("i:3")]]),
            ("first service wins",
             [wallet("kwalletd6", password="s:six"), wallet("kwalletd5", password="s:five")], "six",
             [["kwalletd6", "networkWallet", ""], ["kwalletd6", "open", *open_args],
              ["kwalletd6", "readPassword", *read_args("i:3")]]),
            ("handle 0 is used",
             [wallet("kwalletd6", handle="i:0", password="s:zero")], "zero",
             [["kwalletd6", "networkWallet", ""], ["kwalletd6", "open", *open_args],
              ["kwalletd6", "readPassword", *read_args("i:0")]]),
            ("negative handle moves on",
             [wallet("kwalletd6", handle="i:-1"), wallet("kwalletd5", password="s:five")], "five",
             [["kwalletd6", "networkWallet", ""], ["kwalletd6", "open", *open_args],
              ["kwalletd5", "networkWallet", ""], ["kwalletd5", "open", *open_args],
              ["kwalletd5", "readPassword", *read_args("i:3")]]),
            ("errors and wrong reply types move on",
             [wallet("kwalletd6", network="error"), wallet("kwalletd5", network="i:1"),
              wallet("kwalletd", handle="x:3", password="s:never")], None,
             [["kwalletd6", "networkWallet", ""], ["kwalletd5", "networkWallet", ""],
              ["kwalletd", "networkWallet", ""], ["kwalletd", "open", *open_args]]),
            ("password of another type moves on",
             [wallet("kwalletd6", password="i:7"), wallet("kwalletd", password="s:last")], "last",
             [["kwalletd6", "networkWallet", ""], ["kwalletd6", "open", *open_args],
              ["kwalletd6", "readPassword", *read_args("i:3")],
              ["kwalletd", "networkWallet", ""], ["kwalletd", "open", *open_args],
              ["kwalletd", "readPassword", *read_args("i:3")]]),
            ("empty passwords everywhere",
             [wallet("kwalletd6", password="s:"), wallet("kwalletd5", password="s:"),
              wallet("kwalletd", password="s:")], None,
             [[name, method, *args] for name in ("kwalletd6", "kwalletd5", "kwalletd")
              for method, args in (("networkWallet", [""]), ("open", open_args),
                                   ("readPassword", read_args("i:3")))]),
        ]
        for name, specs, key, calls in cases:
            with self.subTest(name):
                bus = PrivateBus()
                try:
                    self.bus, self.log = bus, os.path.join(bus.root, "calls.log")
                    self.start_wallets(*specs)
                    result = self.run_mode()
                    if key is None:
                        self.assert_failure(result)
                    else:
                        self.assert_key(result, key)
                    self.assertEqual(self.calls(), calls)
                finally:
                    bus.close()

    def test_service_refusing_encryption_is_never_read_in_the_clear(self):
        service_log = os.path.join(self.bus.root, "service.log")
        self.bus.start_service([tool("fake_secret_service"), "--log", service_log, "clear-text-key"])
        self.assert_failure(self.run_mode())
        self.start_wallets(wallet("kwalletd6"))
        self.assert_key(self.run_mode(), "wallet-key")
        with open(service_log) as f:
            calls = [line.rstrip("\n").split("\t") for line in f]
        self.assertEqual(calls, [["OpenSession", DH], ["OpenSession", DH]])


if __name__ == "__main__":
    unittest.main()
