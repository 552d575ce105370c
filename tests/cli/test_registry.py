"""The registry file: its exact text form, and listing it."""

import json
import os
import random
import subprocess
import unittest

from fixtures import CONFIG_DIR, CONFIG_FILE, NO_SERVERS, python_text, record, server_record
from sandbox import REGISTRY_ECHO, SandboxTest


def echo(text):
    return subprocess.run([REGISTRY_ECHO], input=text.encode(), capture_output=True, timeout=60)


def random_string(rng):
    alphabet = ["a", "Z", " ", "/", '"', "\\", "\n", "\r", "\t", "\b", "\f", "\x00", "\x1f",
                "\x7f", "~", "é", "サ", "ー", "\u3000", "\u2028", "\ufeff", "\U0001F680", "\U0010FFFF"]
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, -1, 7, 2**63 - 1, -2**63, 2**64 - 1])
    if kind == 2:
        return rng.choice([0.5, -0.0, 1e-7, 1e16, 123.456, 1e300, 2.5])
    if kind in (3, 4):
        return random_string(rng)
    if kind == 5:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 4))]
    return {random_string(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 4))}


class TextForm(unittest.TestCase):
    """The writer against Python's json.dumps(indent=2, ensure_ascii=True)."""

    def assertWritesLikePython(self, value):
        text = json.dumps(value, ensure_ascii=False)
        result = echo(text)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode("ascii"), python_text(value), text)

    def test_fixed_cases(self):
        cases = [
            {},
            {"": {}},
            {"alpha": server_record("alpha", use_systemd=True)},
            {"サーバー１": record("c", "e"), "🚀 x": {"nested": [1, [], {}, [{}], None, "\x7f\x00"]}},
            {"a": [], "b": {"c": {"d": []}}},
        ]
        for value in cases:
            with self.subTest(value=value):
                self.assertWritesLikePython(value)

    def test_random_values(self):
        rng = random.Random(20261215)
        for _ in range(300):
            value = {random_string(rng): random_value(rng) for _ in range(rng.randrange(0, 5))}
            self.assertWritesLikePython(value)

    def test_member_order_and_duplicates_as_python_reads_them(self):
        text = '{"z": 1, "a": {"y": 1, "b": 2, "y": 3}, "z": {"k": true}}'
        result = echo(text)
        self.assertEqual(result.stdout.decode(), python_text(json.loads(text)))

    def test_escapes_in_the_input_are_decoded(self):
        text = r'{"\u30b5\ud83d\ude80\/": "\u00e9\n"}'
        self.assertEqual(echo(text).stdout.decode(), python_text(json.loads(text)))


LIST_TWO = ("登録済みサーバー一覧:\n\n"
            " - alpha\n    CFG: /c/a.ini\n    ENTRY: /e/a.ini\n    AC: /x/acServer\n    systemd管理: はい\n\n"
            " - 日本語 サーバー\n    CFG: c b\n    ENTRY: \n    AC: /home/steam/assetto_corsa/acServer\n"
            "    systemd管理: いいえ\n\n")


class Listing(SandboxTest):
    def test_no_file_and_empty_registry(self):
        self.assertRun(self.box.zarv("list"), 0, NO_SERVERS)
        self.assertFalse(os.path.exists(CONFIG_DIR), "list must create nothing")
        self.box.write_registry("{ }")
        self.assertRun(self.box.zarv("list"), 0, NO_SERVERS)

    def test_lists_every_server_in_file_order(self):
        self.box.write_registry(json.dumps({
            "alpha": record("/c/a.ini", "/e/a.ini", "/x/acServer", True),
            "日本語 サーバー": {"cfg": "c b", "entry": "", "acServer": "/home/steam/assetto_corsa/acServer",
                          "use_systemd": False, "extra": [1]},
        }, ensure_ascii=False))
        self.assertRun(self.box.zarv("list"), 0, LIST_TWO)

    def test_systemd_column_follows_truthiness(self):
        flags = {"t": True, "f": False, "none": None, "zero": 0, "empty": "", "list": [], "obj": {},
                 "one": 1, "word": "no", "nested": [False]}
        registry = {name: dict(record("c", "e"), use_systemd=flag) for name, flag in flags.items()}
        registry["missing"] = {"cfg": "c", "entry": "e", "acServer": "a"}
        registry[""] = record("c", "e")
        self.box.write_registry(json.dumps(registry))
        out = self.box.zarv("list").stdout.decode()
        blocks = out.split("\n\n")[1:-1]
        shown = {b.splitlines()[0][3:]: b.splitlines()[-1].split(": ")[1] for b in blocks}
        expected = {name: "はい" if name in ("t", "one", "word", "nested") else "いいえ" for name in registry}
        self.assertEqual(shown, expected)
        self.assertIn("\n - \n", out)  # the empty name

    def test_members_that_are_not_strings_are_shown_as_the_registry_holds_them(self):
        # (value in the file, as list shows it: the writer's own form, on one line)
        cases = [(2.5, "2.5"), (1e300, "1e+300"), (-0.0, "-0.0"), (10 ** 30, "1000000000000000000000000000000"),
                 (7, "7"), (True, "true"), (None, "null"), ([1.5, {"x": 1e-7, "y": "é"}], '[1.5, {"x": 1e-07, "y": "\\u00e9"}]'),
                 ({}, "{}"), ([], "[]")]
        for value, shown in cases:
            with self.subTest(value=value):
                self.box.write_registry(json.dumps({"n": record(value, "e")}))
                self.assertIn(f"\n    CFG: {shown}\n", self.box.zarv("list").stdout.decode())
                self.assertIn(f"\n    CFG: {shown}\n", self.box.zarv("status", "n").stdout.decode())

    def test_a_record_lacking_a_member_stops_the_listing_there(self):
        self.box.write_registry(json.dumps({
            "ok": record("c1", "e1"),
            "broken": {"cfg": "c2", "acServer": "a2"},
            "never": record("c3", "e3"),
        }))
        result = self.box.zarv("list")
        self.assertFailedCleanly(result)
        self.assertEqual(result.stdout.decode(),
                         "登録済みサーバー一覧:\n\n"
                         " - ok\n    CFG: c1\n    ENTRY: e1\n    AC: /home/steam/assetto_corsa/acServer\n"
                         "    systemd管理: いいえ\n\n"
                         " - broken\n    CFG: c2\n")

    def test_unreadable_registries_fail_cleanly_before_any_output(self):
        cases = {
            "not json": b"{not json",
            "truncated": b'{"a": {"cfg": "c"',
            "invalid utf-8": b'{"\xff": {}}',
            "top level array": b"[]",
            "top level string": b'"x"',
            "record not an object": b'{"a": "x"}',
        }
        for label, content in cases.items():
            with self.subTest(label):
                self.box.write_registry(content)
                result = self.box.zarv("list")
                self.assertFailedCleanly(result)
                if label != "record not an object":
                    self.assertEqual(result.stdout, b"")
                self.assertEqual(self.box.read_registry(), content)

    def test_a_directory_in_place_of_the_file_fails_cleanly(self):
        os.makedirs(CONFIG_FILE)
        self.assertFailedCleanly(self.box.zarv("list"))


class SavedThroughALink(SandboxTest):
    """A registry that is a symbolic link: the link stays, and the file it
    leads to is replaced whole, keeping its owner and mode."""

    def test_add_and_remove_replace_the_file_the_link_leads_to(self):
        data_dir = "/etc/zarv-data"
        os.makedirs(data_dir)
        os.makedirs(CONFIG_DIR)
        # (how the link names its target, the target)
        cases = [("../zarv-data/servers.json", f"{data_dir}/servers.json"),
                 (f"{data_dir}/chain", f"{data_dir}/servers.json"),
                 (f"{data_dir}/new.json", f"{data_dir}/new.json")]  # nothing there yet
        os.symlink("servers.json", f"{data_dir}/chain")
        registry = {"a": record("c", "e")}
        for link, target in cases:
            with self.subTest(link=link):
                if os.path.exists(target) and not os.path.islink(target):
                    os.unlink(target)
                if target.endswith("servers.json"):
                    with open(target, "w") as f:
                        f.write(python_text(registry))
                    os.chown(target, 1234, 4321)
                    os.chmod(target, 0o640)
                os.symlink(link, CONFIG_FILE)
                before = os.stat(target).st_ino if os.path.exists(target) else None

                self.assertRun(self.box.zarv("add", input="b\nc\ne\n\n\n"), 0, stderr=None)
                self.assertEqual(os.readlink(CONFIG_FILE), link)
                with open(target) as f:
                    stored = json.loads(f.read())
                self.assertEqual(list(stored), (["a"] if before else []) + ["b"])
                info = os.stat(target)
                self.assertNotEqual(info.st_ino, before)  # replaced at once, not rewritten in place
                if before:
                    self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777), (1234, 4321, 0o640))
                self.assertRun(self.box.zarv("remove", "b", input="y\n"), 0, stderr=None)
                self.assertEqual(os.readlink(CONFIG_FILE), link)
                with open(target) as f:
                    self.assertNotIn("b", json.loads(f.read()))
                self.assertEqual(sorted(os.listdir(data_dir)), sorted({"chain", "servers.json", os.path.basename(target)}))
                self.assertEqual(sorted(os.listdir(CONFIG_DIR)), ["servers.json", "servers.json.lock"])
                os.unlink(CONFIG_FILE)
