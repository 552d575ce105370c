"""What scripts and configuration tools drive: enable and disable, add from
options (with --dry-run and --json) and remove --yes, on a stubbed systemctl."""

import json
import os

from fixtures import (CONFIG_FILE, DEFAULT_ACSERVER, NOT_REGISTERED, RELOADED, TEMPLATE, TEMPLATE_CREATED,
                      python_text, record, registered, server_record, unit, unusable_name)
from sandbox import SandboxTest, file_state
from test_add import CREATING, RELOAD_OUT, TEMPLATE_TEXT

ENABLED = "✅ systemd サーバー '{}' はブート時に自動起動します。\n"
DISABLED = "✅ systemd サーバー '{}' はブート時に自動起動しません。\n"
DIRECT_NO_BOOT = "❌ '{}' は手動サーバーです。手動サーバーはブート時に自動起動しません。\n"
UNCHANGED = "✅ サーバー '{}' はすでに同じ内容で登録されています。何も変更していません。\n"


class BootStart(SandboxTest):
    def setUp(self):
        super().setUp()
        self.box.write_registry(python_text({
            "alpha": server_record("alpha", use_systemd=True),
            "direct": server_record("direct"),
            "bad name": record("c", "e", use_systemd=True),
        }))

    def test_enable_and_disable(self):
        cases = [
            # verb, name, environment, status, stdout, sudo calls
            ("enable", "alpha", {}, 0, ENABLED.format("alpha"), [["enable", unit("alpha")]]),
            ("disable", "alpha", {}, 0, DISABLED.format("alpha"), [["disable", unit("alpha")]]),
            ("enable", "alpha", {"ZARV_STUB_FAIL": "enable=1"}, 1,
             "❌ systemctl enable に失敗しました (終了ステータス 1)。\n", [["enable", unit("alpha")]]),
            ("disable", "alpha", {"ZARV_STUB_FAIL": "disable=5"}, 1,
             "❌ systemctl disable に失敗しました (終了ステータス 5)。\n", [["disable", unit("alpha")]]),
            ("enable", "direct", {}, 1, DIRECT_NO_BOOT.format("direct"), []),
            ("disable", "direct", {}, 1, DIRECT_NO_BOOT.format("direct"), []),
            ("enable", "bad name", {}, 1, "❌ " + unusable_name("bad name") + "\n", []),
            ("disable", "alph", {}, 0, NOT_REGISTERED.format("alph"), []),
            ("enable", "", {}, 0, NOT_REGISTERED.format(""), []),
        ]
        for verb, name, env, status, stdout, calls in cases:
            with self.subTest(verb=verb, name=name, env=env):
                self.box.clear_stub_calls()
                result = self.box.zarv(verb, name, env=self.box.env(**env))
                # systemctl's standard output is discarded; its errors are shown.
                self.assertRun(result, status, stdout, None)
                self.assertNotIn(b"out", result.stdout)
                self.assertEqual([call[1:] for call in self.box.sudo_calls()],
                                 [["systemctl", *call] for call in calls])


class AddFromOptions(SandboxTest):
    def add(self, *args, status=0, **kwargs):
        result = self.box.zarv("add", *args, **kwargs)
        self.assertEqual(result.returncode, status, result)
        return result

    def test_options_register_as_the_dialogue_does(self):
        result = self.add("--name", "\u3000alpha ", "--cfg", " /c/server_cfg.ini", "--entry", "/c/entry_list.ini\t",
                          "--acserver", "  ")
        self.assertRun(result, 0, registered("alpha", False))
        self.assertEqual(self.box.read_registry().decode(), python_text(
            {"alpha": record("/c/server_cfg.ini", "/c/entry_list.ini", DEFAULT_ACSERVER)}))
        self.assertEqual(self.box.stub_calls(), [])

    def test_first_systemd_registration_installs_the_template_and_reloads_twice(self):
        rec = server_record("beta", use_systemd=True)
        result = self.add("--name", "beta", "--cfg", rec["cfg"], "--entry", rec["entry"], "--systemd")
        self.assertRun(result, 0, CREATING + RELOAD_OUT + TEMPLATE_CREATED + RELOAD_OUT + RELOADED
                       + registered("beta", True), None)
        with open(TEMPLATE) as f:
            self.assertEqual(f.read(), TEMPLATE_TEXT)
        self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", "daemon-reload"]] * 2)
        self.assertEqual(json.loads(self.box.read_registry()), {"beta": rec})

    def test_an_identical_registration_writes_and_runs_nothing(self):
        rec = server_record("beta", use_systemd=True)
        args = ("--name", "beta", "--cfg", rec["cfg"], "--entry", rec["entry"], "--systemd")
        self.add(*args)
        before = file_state(CONFIG_FILE)
        template = file_state(TEMPLATE)
        self.box.clear_stub_calls()
        for extra in ([], ["--acserver", DEFAULT_ACSERVER]):
            with self.subTest(extra=extra):
                self.assertRun(self.add(*args, *extra), 0, UNCHANGED.format("beta"))
        document = json.loads(self.add(*args, "--json").stdout)
        self.assertEqual(document, {"name": "beta", "changed": False, "dry_run": False, "before": rec, "after": rec,
                                    "template_created": False, "warnings": []})
        self.assertEqual(file_state(CONFIG_FILE), before)
        self.assertEqual(file_state(TEMPLATE), template)
        self.assertEqual(self.box.stub_calls(), [])

    def test_what_makes_a_registration_differ(self):
        # Byte for byte: another mode, a member the tool does not know, or a
        # use_systemd that is only truthy all make the stored text differ.
        cases = [
            ("mode", record("c", "e", use_systemd=True)),
            ("extra member", dict(record("c", "e"), note="kept by hand")),
            ("truthy number", record("c", "e", use_systemd=0)),
            ("other executable", record("c", "e", "/opt/acServer")),
        ]
        for label, stored in cases:
            with self.subTest(label):
                self.box.write_registry(python_text({"first": record("1", "1"), "x": stored, "last": record("2", "2")}))
                result = self.add("--name", "x", "--cfg", "c", "--entry", "e", "--json")
                document = json.loads(result.stdout)
                self.assertTrue(document["changed"])
                self.assertEqual(document["before"], stored)
                # Replaced whole, in its place.
                self.assertEqual(self.box.read_registry().decode(), python_text(
                    {"first": record("1", "1"), "x": record("c", "e"), "last": record("2", "2")}))

    def test_a_missing_template_is_a_change_even_for_the_same_record(self):
        rec = server_record("beta", use_systemd=True)
        self.box.write_registry(python_text({"beta": rec}))
        result = self.add("--name", "beta", "--cfg", rec["cfg"], "--entry", rec["entry"], "--systemd", "--json")
        document = json.loads(result.stdout)
        self.assertEqual((document["changed"], document["template_created"]), (True, True))
        self.assertTrue(os.path.exists(TEMPLATE))

    def test_json_keeps_warnings_and_nothing_else_on_standard_output(self):
        os.makedirs(os.path.dirname(TEMPLATE), exist_ok=True)
        result = self.add("--name", "bad name", "--cfg", "c", "--entry", "e", "--systemd", "--json",
                          env=self.box.env(ZARV_STUB_FAIL="daemon-reload=1"))
        document = json.loads(result.stdout)
        self.assertEqual(document["name"], "bad name")
        self.assertEqual(document["before"], None)
        self.assertEqual(document["after"], record("c", "e", use_systemd=True))
        self.assertEqual(document["warnings"], [unusable_name("bad name"),
                                                "systemd のリロードに失敗しました (終了ステータス 1)。",
                                                "systemd のリロードに失敗しました (終了ステータス 1)。"])
        self.assertEqual(json.loads(self.box.read_registry()), {"bad name": record("c", "e", use_systemd=True)})

    def test_dry_run_changes_nothing(self):
        self.box.write_registry(python_text({"x": record("old", "e")}))
        before = file_state(CONFIG_FILE)
        result = self.add("--name", "x", "--cfg", "new", "--entry", "e", "--systemd", "--dry-run", "--json")
        document = json.loads(result.stdout)
        self.assertEqual((document["changed"], document["dry_run"], document["template_created"]), (True, True, True))
        self.assertEqual(document["before"], record("old", "e"))
        self.assertEqual(document["after"], record("new", "e", use_systemd=True))
        result = self.add("--name", "y", "--cfg", "c", "--entry", "e", "--dry-run")
        self.assertRun(result, 0, "サーバー 'y' の登録を追加します (--dry-run のため何も変更していません):\n"
                                  f"    CFG: c\n    ENTRY: e\n    AC: {DEFAULT_ACSERVER}\n    systemd管理: いいえ\n")
        self.assertEqual(file_state(CONFIG_FILE), before)
        self.assertFalse(os.path.exists(TEMPLATE))
        self.assertEqual(self.box.stub_calls(), [])

    def test_incomplete_options_are_usage_errors(self):
        cases = [
            ["--name", "x"], ["--name", "x", "--cfg", "c"], ["--cfg", "c", "--entry", "e"],
            ["--systemd"], ["--json"], ["--dry-run"], ["--acserver", "a"],
            ["--name", "x", "--cfg", "c", "--entry", "e", "extra"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = self.add(*args, status=2, input="x\nc\ne\n\n\n")
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 2, lines)
                self.assertTrue(lines[0].startswith("usage: zarv add"), lines)
                self.assertTrue(lines[1].startswith("zarv: error: "), lines)
        self.assertFalse(os.path.exists(CONFIG_FILE))

    def test_a_value_that_is_not_utf8_stores_nothing(self):
        result = self.box.zarv("add", "--name", "x", "--cfg", b"\xff".decode("utf-8", "surrogateescape"),
                               "--entry", "e")
        self.assertFailedCleanly(result)
        self.assertFalse(os.path.exists(CONFIG_FILE))


class RemoveYes(SandboxTest):
    def test_yes_removes_without_asking(self):
        self.box.write_registry(python_text({"alpha": record("c", "e", use_systemd=True), "beta": record("c", "e")}))
        with open(TEMPLATE, "w") as f:
            f.write("[Unit]\n")
        result = self.box.zarv("remove", "--yes", "alpha", input="n\n")
        self.assertRun(result, 0, "🛑 systemd サーバー 'alpha' を停止し、自動起動を無効にします...\n"
                                  "systemctl disable: out\n✅ 'alpha' の登録を削除しました。\n", None)
        self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", "disable", "--now", unit("alpha")]])
        self.assertEqual(json.loads(self.box.read_registry()), {"beta": record("c", "e")})
        result = self.box.zarv("remove", "alpha", "--yes")
        self.assertRun(result, 0, NOT_REGISTERED.format("alpha"))
