"""Hostile registry files: every command either ends cleanly with exit 1 and
one diagnostic line, or, where the file is valid, works; and the file is only
ever changed by an add that succeeded."""

import contextlib
import json
import os
import subprocess
import sys

from fixtures import (CONFIG_DIR, CONFIG_FILE, FOLLOWING_JOURNAL, NO_SERVERS, NOT_REGISTERED, REGISTRY_NEEDS_ROOT,
                      add_answers, record, unit)
from sandbox import JOURNAL_ENDS, ZARV, SandboxTest, file_state

SYSTEMD_RECORD = record("c", "e", "a", True)
ADDED_RECORD = record("/srv/added/server_cfg.ini", "/srv/added/entry_list.ini")
ADD_INPUT = add_answers("added", ADDED_RECORD["cfg"], ADDED_RECORD["entry"]).encode()
COMMANDS = [["list"], ["start", "alpha"], ["stop", "alpha"], ["logs", "alpha"], ["add"]]


def nested(depth):
    return "[" * depth + "]" * depth


def nested_value(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


@contextlib.contextmanager
def deep_recursion():
    """Lets Python read and compare the deeply nested registries."""
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(100000)
    try:
        yield
    finally:
        sys.setrecursionlimit(old)


def text(value):
    with deep_recursion():
        return json.dumps(value).encode()


# Files that no command can load.
UNLOADABLE = {
    "empty file": b"",
    "not JSON": b"alpha: {cfg: c}",
    "truncated": b'{"alpha": {"cfg": "c", "entry": "e"',
    "trailing garbage": b'{"alpha": {}} x',
    "two texts": b"{} {}",
    "NUL after the text": b"{}\x00",
    "trailing comma": b'{"alpha": {},}',
    "comment": b'{"alpha": {} /* x */}',
    "NaN, which Python would read": b'{"alpha": {"cfg": NaN}}',
    "single quotes": b"{'alpha': {}}",
    "invalid UTF-8 in a name": b'{"alph\xff": {}}',
    "overlong UTF-8 in a value": b'{"alpha": {"cfg": "\xc0\xaf"}}',
    "UTF-8 encoded surrogate": b'{"alpha": {"cfg": "\xed\xa0\x80"}}',
    "escaped lone surrogate": b'{"alpha": {"cfg": "\\ud800"}}',
    "Latin-1 text": '{"café": {}}'.encode("latin-1"),
    "UTF-16 text": '{"alpha": {}}'.encode("utf-16"),
    "top level an array": b'[{"alpha": {}}]',
    "top level a string": b'"alpha"',
    "top level a number": b"42",
    "top level null": b"null",
    "nesting one level too deep": b'{"alpha": {"x": ' + nested(999).encode() + b"}}",
    "nesting far too deep": b'{"alpha": {"x": ' + nested(100000).encode() + b"}}",
}

# Valid files, however odd, with what Python reads in them.
VALID = {
    "huge": {"alpha": SYSTEMD_RECORD, "bulk": dict(record("c2", "e2"), extra=["x" * 1000] * 30000)},
    # The registry and the record are two levels; 1000 is the most allowed.
    "nested as deep as allowed": {"alpha": dict(SYSTEMD_RECORD, extra=nested_value(998))},
    "every JSON type in extra members": {"alpha": dict(SYSTEMD_RECORD, extra={
        "n": None, "f": False, "i": -9223372036854775808, "u": 18446744073709551615, "d": 0.1,
        "s": "\x00\x1f\x7f\u2028\U0001F680", "a": [[], {}], "o": {"": {"": ""}}})},
}
VALID_TEXT = {
    "duplicate names, the last wins": (
        b'{"alpha": {"cfg": "old", "entry": "old", "acServer": "old", "use_systemd": false},'
        b' "beta": {"cfg": "b", "entry": "b", "acServer": "b"},'
        b' "alpha": {"cfg": "c", "entry": "e", "acServer": "a", "use_systemd": true}}'),
    "white space and escapes everywhere": (
        b' \r\n\t{ "\\u0061lph\\u0061" :\n{"cfg":"c","entry":"e","acServer":"a","use_systemd":true}\t} \n'),
    "numbers beyond what a double holds": (
        b'{"alpha": {"cfg": "c", "entry": "e", "acServer": "a", "use_systemd": true,'
        b' "n": [1e999, -1E+999, 1e-400, 398761.26835593884, -956233.6702088595, 5e-324, 1.0]}}'),
}


class HostileRegistry(SandboxTest):
    def run_command(self, args, env=None):
        return self.box.zarv(*args, input=ADD_INPUT if args == ["add"] else b"", env=env)

    def assertCleanFailure(self, result, args):
        detail = f"{args}: {result!r}"
        self.assertFailedCleanly(result)
        self.assertTrue(result.stderr.startswith(b"zarv: error: "), detail)
        self.assertNotIn("✅".encode(), result.stdout, detail)

    def assertNoTemporaryFiles(self):
        self.assertLessEqual(set(os.listdir(CONFIG_DIR)), {"servers.json", "servers.json.lock"})

    def test_unloadable_files_fail_every_command_and_stay_untouched(self):
        for label, content in UNLOADABLE.items():
            with self.subTest(label):
                self.box.write_registry(content)
                before = file_state(CONFIG_FILE)
                for args in COMMANDS:
                    result = self.run_command(args)
                    self.assertCleanFailure(result, args)
                    if args != ["add"]:
                        self.assertEqual(result.stdout, b"", args)
                    self.assertEqual(file_state(CONFIG_FILE), before, args)
                self.assertEqual(self.box.stub_calls(), [])
                self.assertNoTemporaryFiles()

    def check_valid(self, content, expected):
        """Every command works on the file; only add changes it, to what
        Python's reader expects."""
        self.box.write_registry(content)
        before = file_state(CONFIG_FILE)

        listing = self.run_command(["list"])
        self.assertRun(listing, 0)
        self.assertTrue(listing.stdout.decode().startswith("登録済みサーバー一覧:\n\n - alpha\n"), listing.stdout[:200])
        for verb, expected_verbs in (("start", ["enable", "start"]), ("stop", ["stop"])):
            self.box.clear_stub_calls()
            self.assertRun(self.run_command([verb, "alpha"]), 0, stderr=None)
            self.assertEqual(self.box.sudo_calls(),
                             [["sudo", "systemctl", v, unit("alpha")] for v in expected_verbs])
        self.box.clear_stub_calls()
        self.assertRun(self.run_command(["logs", "alpha"], self.box.env(**JOURNAL_ENDS)), 0,
                       FOLLOWING_JOURNAL.format("alpha"), "journalctl: -u failed (stub)\n")
        self.assertEqual(self.box.stub_calls()[0], ["sudo", "journalctl", "-u", unit("alpha"), "-f"])
        self.assertEqual(file_state(CONFIG_FILE), before)

        self.assertRun(self.run_command(["add"]), 0)
        with deep_recursion():
            stored = json.loads(self.box.read_registry())
            self.assertEqual(list(stored), list(expected) + ["added"])
            self.assertEqual(stored, dict(expected, added=ADDED_RECORD))
        self.assertNoTemporaryFiles()

    def test_valid_but_unusual_files_work(self):
        cases = {label: (text(value), value) for label, value in VALID.items()}
        cases.update({label: (content, json.loads(content)) for label, content in VALID_TEXT.items()})
        for label, (content, expected) in cases.items():
            with self.subTest(label):
                self.box.clear_stub_calls()
                self.check_valid(content, expected)

    def test_records_of_the_wrong_type(self):
        for label, value in {"a string": "x", "an array": [SYSTEMD_RECORD], "a number": 1,
                             "null": None, "true": True}.items():
            with self.subTest(label):
                registry = {"alpha": value, "beta": SYSTEMD_RECORD}
                self.box.write_registry(text(registry))
                before = file_state(CONFIG_FILE)
                for args in COMMANDS[:-1]:
                    self.assertCleanFailure(self.run_command(args), args)
                    self.assertEqual(file_state(CONFIG_FILE), before)
                self.assertEqual(self.box.stub_calls(), [])
                # Registering another server carries the odd record along.
                self.assertRun(self.run_command(["add"]), 0)
                self.assertEqual(json.loads(self.box.read_registry()), dict(registry, added=ADDED_RECORD))

    def test_a_missing_member_fails_only_the_commands_that_read_it(self):
        works = {"list": False, "start": False, "stop": False, "logs": True, "add": True}
        cases = [(member, managed) for member in ("cfg", "entry", "acServer") for managed in (False, True)]
        for member, managed in cases:
            with self.subTest(member=member, managed=managed):
                self.box.clear_stub_calls()
                partial = record("c", "e", "/nonexistent/acServer", managed)
                del partial[member]
                self.box.write_registry(text({"alpha": partial}))
                before = file_state(CONFIG_FILE)
                for args in COMMANDS:
                    # A systemd-managed server never needs its paths to start, stop or follow.
                    expect_work = works[args[0]] or (managed and args[0] != "list")
                    result = self.run_command(args, self.box.env(**JOURNAL_ENDS))
                    if expect_work:
                        self.assertEqual(result.returncode, 0, f"{args}: {result!r}")
                        self.assertNotIn(b"zarv: error", result.stderr)
                    else:
                        self.assertCleanFailure(result, args)
                    if args != ["add"]:
                        self.assertEqual(file_state(CONFIG_FILE), before, args)
                self.assertEqual(json.loads(self.box.read_registry()), {"alpha": partial, "added": ADDED_RECORD})

    def test_a_directory_in_place_of_the_file(self):
        os.makedirs(CONFIG_FILE)
        for args in COMMANDS:
            self.assertCleanFailure(self.run_command(args), args)
        self.assertEqual(os.listdir(CONFIG_FILE), [])
        self.assertNoTemporaryFiles()

    def test_a_file_in_place_of_the_directory(self):
        with open(CONFIG_DIR, "wb") as f:
            f.write(b"not a directory")
        before = file_state(CONFIG_DIR)
        # No registry can be there, so there is none; storing one fails.
        self.assertRun(self.run_command(["list"]), 0, NO_SERVERS)
        self.assertRun(self.run_command(["start", "alpha"]), 0, NOT_REGISTERED.format("alpha"))
        self.assertCleanFailure(self.run_command(["add"]), ["add"])
        self.assertEqual(file_state(CONFIG_DIR), before)

    def run_unprivileged(self, *args):
        """Runs zarv as nobody: root reads any file whatever its mode."""
        return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", ZARV, *args],
                              input=ADD_INPUT if args == ("add",) else b"", capture_output=True,
                              env=self.box.env(), cwd="/", timeout=60)

    def test_a_file_without_read_permission(self):
        self.box.write_registry(text({"alpha": record("c", "e")}))
        os.chmod(CONFIG_FILE, 0o644)
        # The same file and user work once reading is allowed.
        self.assertRun(self.run_unprivileged("list"), 0)
        os.chmod(CONFIG_FILE, 0o600)
        before = file_state(CONFIG_FILE)
        for args in COMMANDS:
            result = self.run_unprivileged(*args)
            if args == ["add"]:
                # nobody can't write /etc/zarv either: refused before anything is read or asked.
                self.assertRun(result, 1, REGISTRY_NEEDS_ROOT)
            else:
                self.assertCleanFailure(result, args)
                self.assertIn(b"Permission denied", result.stderr)
            self.assertEqual(file_state(CONFIG_FILE), before)
        self.assertNoTemporaryFiles()
