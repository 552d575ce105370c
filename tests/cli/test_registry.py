"""The registry file: its exact text form, numbers that keep their value
through a save, and saving through a link. Listing it is in test_list.py."""

import json
import os
import random
import subprocess
import unittest

from fixtures import CONFIG_DIR, CONFIG_FILE, add_answers, python_text, record, server_record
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


class Numbers(SandboxTest):
    def test_integers_of_any_size_keep_their_digits(self):
        big = {"big": 123456789012345678901234567890, "below": -9223372036854775809,
               "nested": [18446744073709551616, {"x": -10 ** 40}], "float": 1.5e300}
        registry = {"alpha": dict(record("c", "e"), **big), "n": dict(record(10 ** 30, "e"))}
        self.box.write_registry(json.dumps(registry))
        self.assertRun(self.box.zarv("add", input=add_answers("beta", "c", "e")), 0)
        registry["beta"] = record("c", "e")
        self.assertEqual(self.box.read_registry().decode(), python_text(registry))
        self.assertIn("\n - n\n    CFG: 1000000000000000000000000000000\n",
                      self.box.zarv("list").stdout.decode())
        self.assertEqual(json.loads(self.box.read_registry()), registry)
        self.assertTrue(os.path.exists(CONFIG_FILE))
