"""The vault key in a real gnome-keyring on a private session bus, read and
created through our Secret Service client (driven by tests/tools/vault_key_probe)."""

import base64
import subprocess
import unittest

from private_bus import PrivateBus, tool

NO_KEY = 3
LOOKUP = ("service", "Pinewell Live", "account", "native-vault-v1")


class VaultKeyTest(unittest.TestCase):
    def setUp(self):
        self.bus = PrivateBus()
        self.addCleanup(self.bus.close)

    def probe(self):
        return subprocess.run([tool("vault_key_probe")], env=self.bus.env, capture_output=True,
                              text=True, timeout=60)

    def lookup(self):
        return self.bus.secret_tool("lookup", *LOOKUP)

    def store(self, secret, *extra):
        result = self.bus.secret_tool("store", "--label=vault", *LOOKUP, *extra, stdin=secret)
        self.assertEqual(result.returncode, 0, result.stderr)

    def lock_login_collection(self):
        result = subprocess.run(
            ["gdbus", "call", "--session", "-d", "org.freedesktop.secrets", "-o", "/org/freedesktop/secrets",
             "-m", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"],
            env=self.bus.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_first_use_creates_a_random_key_that_later_reads_return(self):
        self.bus.start_keyring()
        first = self.probe()
        self.assertEqual((first.returncode, first.stderr), (0, ""))
        key = first.stdout.rstrip("\n")
        self.assertEqual(len(key), 44)
        self.assertEqual(len(base64.b64decode(key, validate=True)), 32)
        self.assertEqual(self.lookup().stdout, key)
        self.assertEqual(self.probe().stdout, key + "\n")

    def test_existing_text_is_returned_unchanged(self):
        self.bus.start_keyring()
        self.store("not base64 at all ✓")
        result = self.probe()
        self.assertEqual((result.returncode, result.stdout), (0, "not base64 at all ✓\n"))

    def test_no_key_and_nothing_created(self):
        cases = [
            ("no secret service", lambda: None),
            ("several entries", lambda: (self.bus.start_keyring(), self.store("a", "copy", "1"),
                                         self.store("b", "copy", "2"))),
            ("locked item", lambda: (self.bus.start_keyring(), self.store("locked"),
                                     self.lock_login_collection())),
            ("locked collection, no item", lambda: (self.bus.start_keyring(),
                                                    self.lock_login_collection())),
        ]
        for name, prepare in cases:
            with self.subTest(name):
                self.bus.close()
                self.bus = PrivateBus()
                prepare()
                result = self.probe()
                self.assertEqual((result.returncode, result.stdout, result.stderr), (NO_KEY, "", ""))
                if name == "locked collection, no item":
                    items = self.bus.secret_tool("search", "--all", *LOOKUP)
                    self.assertNotIn("[/", items.stdout + items.stderr)
        self.bus.close()


if __name__ == "__main__":
    unittest.main()
