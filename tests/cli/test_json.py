"""--json: one JSON document on standard output and nothing else, with the
same exit status as the text form."""

import json

from fixtures import NO_SERVERS, record
from sandbox import SandboxTest
from test_check import add_steam_user, make_direct, make_systemd

SYMBOLS = {"✅ ": "ok", "⚠️ ": "warning", "❌ ": "error"}
HEADINGS = {"==== systemd 管理サーバー '": "systemd", "==== 手動サーバー '": "direct", "==== '": None}


class JsonTest(SandboxTest):
    def json_run(self, *args):
        """Runs zarv with --json; returns (exit status, the parsed document)
        after checking that the output is one JSON document on one line."""
        result = self.box.zarv(*args, "--json")
        detail = f"\nstdout: {result.stdout!r}\nstderr: {result.stderr!r}"
        self.assertEqual(result.stderr, b"", detail)
        out = result.stdout.decode()
        self.assertTrue(out.endswith("}\n") and out.count("\n") == 1, detail)
        return result.returncode, json.loads(out)

    def mixed_registry(self):
        """A systemd-managed server, a direct one, and broken records: one
        that is no object, one that lacks its members, one with members of
        other JSON types."""
        add_steam_user()
        registry = {
            "alpha": make_systemd("alpha"),
            "直接": make_direct("直接"),
            "broken": "not a record",
            "bare": {"use_systemd": 1},
            "typed": {"cfg": 10 ** 30, "entry": ["e"], "acServer": None, "use_systemd": "yes"},
        }
        self.box.write_registry(json.dumps(registry))
        return registry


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


class CheckJson(JsonTest):
    def text_findings(self, *args):
        """The text form of check, parsed: (exit status, [(name, mode,
        [(level, text)])])."""
        result = self.box.zarv("check", *args)
        servers = []
        for line in result.stdout.decode().splitlines():
            if not line:
                continue
            heading = next((h for h in HEADINGS if line.startswith(h)), None)
            if heading:
                servers.append((line[len(heading):-len("' ====")], HEADINGS[heading], []))
                continue
            symbol = next(s for s in SYMBOLS if line.startswith(s))
            servers[-1][2].append((SYMBOLS[symbol], line[len(symbol):]))
        return result.returncode, servers

    def assertSameAsText(self, *args):
        status, document = self.json_run("check", *args)
        self.assertEqual(list(document)[:2], ["ok", "servers"])
        self.assertIsInstance(document["ok"], bool)
        found = []
        for server in document["servers"]:
            self.assertEqual(list(server), ["name", "mode", "findings"])
            for finding in server["findings"]:
                self.assertEqual(list(finding), ["level", "text"])
            found.append((server["name"], server["mode"],
                          [(f["level"], f["text"]) for f in server["findings"]]))
        self.assertEqual((status, found), self.text_findings(*args))
        levels = [level for _, _, findings in found for level, _ in findings]
        self.assertEqual(document["ok"], "error" not in levels)
        self.assertEqual(status, 0 if document["ok"] else 1)
        return document

    def test_the_same_findings_and_status_as_the_text(self):
        registry = self.mixed_registry()
        document = self.assertSameAsText()
        self.assertEqual([s["name"] for s in document["servers"]], list(registry))
        self.assertEqual([s["mode"] for s in document["servers"]], ["systemd", "direct", None, "systemd", "systemd"])
        self.assertFalse(document["ok"])
        self.assertNotIn("registered", document)
        for name in ("alpha", "直接", "broken"):
            with self.subTest(name=name):
                self.assertEqual(self.assertSameAsText(name)["registered"], True)
        self.assertTrue(self.json_run("check", "直接")[1]["ok"])

    def test_unregistered_name_and_empty_registry(self):
        self.assertEqual(self.json_run("check"), (0, {"ok": True, "servers": []}))
        self.assertEqual(self.json_run("check", "x"), (0, {"ok": True, "servers": [], "registered": False}))
        self.box.write_registry(json.dumps({"a": make_direct("a")}))
        self.assertEqual(self.json_run("check", "A"), (0, {"ok": True, "servers": [], "registered": False}))
        # The text forms stay as they were.
        self.assertRun(self.box.zarv("check", "A"), 0, "❌ 'A' は登録されていません。\n")
        self.box.write_registry("{}")
        self.assertRun(self.box.zarv("check"), 0, NO_SERVERS)
