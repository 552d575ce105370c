"""list: every registered server in file order, as the registry holds it,
and its --json form."""

import json
import os

from fixtures import CONFIG_DIR, CONFIG_FILE, NO_SERVERS, record
from sandbox import SandboxTest
from test_check import JsonTest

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


class ListJson(JsonTest):
    def test_every_record_in_registry_order_and_nothing_fails(self):
        registry = self.mixed_registry()
        status, document = self.json_run("list")
        self.assertEqual(status, 0)
        self.assertEqual(list(document), ["servers"])
        servers = document["servers"]
        self.assertEqual([s["name"] for s in servers], list(registry))
        for server in servers:
            self.assertEqual(list(server), ["name", "cfg", "entry", "acServer", "systemd_managed"])
            self.assertIsInstance(server["systemd_managed"], bool)
        by_name = {s["name"]: s for s in servers}
        for name in ("alpha", "直接"):
            expected = {key: registry[name][key] for key in ("cfg", "entry", "acServer")}
            self.assertEqual({key: by_name[name][key] for key in expected}, expected)
        self.assertEqual([by_name[n]["systemd_managed"] for n in registry], [True, False, False, True, True])
        # Missing members, and every member of a record that is no object, are null.
        self.assertEqual([by_name[n][k] for n in ("broken", "bare") for k in ("cfg", "entry", "acServer")],
                         [None] * 6)
        # Other types as their JSON values, a big integer with all its digits.
        self.assertEqual((by_name["typed"]["cfg"], by_name["typed"]["entry"], by_name["typed"]["acServer"]),
                         (10 ** 30, ["e"], None))

    def test_empty_and_raw_text(self):
        self.assertEqual(self.json_run("list"), (0, {"servers": []}))
        self.box.write_registry("{}")
        self.assertEqual(self.json_run("list"), (0, {"servers": []}))
        # Control characters come back as they were stored, none raw on the terminal.
        name = "esc\x1b[31m\x9b\x7f\n"
        self.box.write_registry(json.dumps({name: record("c\t", "e")}))
        result = self.box.zarv("list", "--json")
        for raw in (b"\x1b", b"\xc2\x9b", b"\x7f", b"\t"):
            self.assertNotIn(raw, result.stdout)
        self.assertEqual(json.loads(result.stdout)["servers"][0]["name"], name)
        self.assertEqual(json.loads(result.stdout)["servers"][0]["cfg"], "c\t")
