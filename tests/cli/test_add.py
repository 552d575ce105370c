"""add: the dialogue (prompts, answers, the unit template and the stored
record), add from options (--name, --dry-run, --json), and the warnings it
prints after the answers: a name systemd would escape, paths systemd does not
use, and a server that still runs with the settings being replaced."""

import json
import os
import shutil
import stat
import subprocess

from fixtures import (BANNER, CONFIG_DIR, CONFIG_FILE, DEFAULT_ACSERVER, LOCK_FILE, PROMPTS, REGISTRY_NEEDS_ROOT,
                      RELOAD_OUT, RELOADED, SYSTEMD_UNUSABLE_NAMES, SYSTEMD_USABLE_NAMES, TEMPLATE, TEMPLATE_CREATED,
                      TEMPLATE_CREATING, TEMPLATE_TEXT, DirectPair, add_answers, answers, fixed_paths_used,
                      python_text, record, registered, server_argv, server_record, systemd_paths_warning,
                      unusable_name_in_add)
from sandbox import ZARV, SandboxTest, file_state, is_alive

DIALOGUE = BANNER + "".join(PROMPTS)
UNCHANGED = "✅ サーバー '{}' はすでに同じ内容で登録されています。何も変更していません。\n"


class Dialogue(SandboxTest):
    def add(self, *lines, status=0, **kwargs):
        result = self.box.zarv("add", input=answers(*lines), **kwargs)
        self.assertEqual(result.returncode, status, result)
        return result

    def registry(self):
        return json.loads(self.box.read_registry())

    def test_direct_registration_prints_the_dialogue_and_stores_the_record(self):
        result = self.add("alpha", "/c/server_cfg.ini", "/c/entry_list.ini", "/opt/ac/acServer", "")
        self.assertRun(result, 0, DIALOGUE + registered("alpha", False))
        self.assertEqual(self.box.read_registry(), python_text(
            {"alpha": record("/c/server_cfg.ini", "/c/entry_list.ini", "/opt/ac/acServer")}).encode())
        self.assertEqual(self.box.stub_calls(), [])
        self.assertFalse(os.path.exists(TEMPLATE))
        self.assertEqual(stat.S_IMODE(os.stat(CONFIG_FILE).st_mode), 0o644)

    def test_first_systemd_registration_installs_the_template_and_reloads_twice(self):
        result = self.add("beta", "c", "e", "", "y")
        unused = systemd_paths_warning(*fixed_paths_used("beta", "CFG", "ENTRY"))
        self.assertRun(result, 0, DIALOGUE + unused + TEMPLATE_CREATING + RELOAD_OUT + TEMPLATE_CREATED + RELOAD_OUT + RELOADED
                       + registered("beta", True), None)
        with open(TEMPLATE) as f:
            self.assertEqual(f.read(), TEMPLATE_TEXT)
        reload = ["sudo", "systemctl", "daemon-reload"]
        self.assertEqual(self.box.sudo_calls(), [reload, reload])
        self.assertEqual(self.registry(), {"beta": record("c", "e", DEFAULT_ACSERVER, True)})

        self.box.clear_stub_calls()
        result = self.add("gamma", "c", "e", "", "Y")
        self.assertEqual(result.stdout.decode(), DIALOGUE + systemd_paths_warning(*fixed_paths_used("gamma", "CFG", "ENTRY"))
                         + RELOAD_OUT + RELOADED + registered("gamma", True))
        self.assertEqual(self.box.sudo_calls(), [reload])

    def test_an_existing_template_is_never_overwritten(self):
        with open(TEMPLATE, "w") as f:
            f.write("# edited by hand\n")
        result = self.add("x", "c", "e", "", "y")
        self.assertNotIn("🧩", result.stdout.decode())
        with open(TEMPLATE) as f:
            self.assertEqual(f.read(), "# edited by hand\n")

    def test_answers_are_trimmed_by_unicode_white_space(self):
        self.add("\u3000 名前 \t", "\u00a0/c a/cfg.ini\r", "  /e.ini  ", " \u3000\t ", "n")
        self.assertEqual(self.registry(), {"名前": record("/c a/cfg.ini", "/e.ini", DEFAULT_ACSERVER, False)})

    def test_systemd_answer(self):
        cases = {"y": True, "Y": True, " y ": True, "\u3000y\t": True,
                 "yes": False, "n": False, "": False, "Ｙ": False, "y y": False}
        for answer, managed in cases.items():
            with self.subTest(answer=answer):
                self.add("s", "c", "e", "/a", answer)
                self.assertIs(self.registry()["s"]["use_systemd"], managed)

    def test_reregistering_keeps_the_place_and_other_records_members(self):
        self.box.write_registry(json.dumps({
            "first": dict(record("c1", "e1"), note="hand-edited", ports=[9600, 8081]),
            "second": record("c2", "e2", "/a2", True),
            "third": {"cfg": "c3", "entry": "e3", "acServer": "a3", "use_systemd": None, "x": 1.5},
        }))
        self.add("second", "new c", "new e", "", "")
        self.add("", "ce", "ee", "", "")
        self.assertEqual(self.box.read_registry(), python_text({
            "first": dict(record("c1", "e1"), note="hand-edited", ports=[9600, 8081]),
            "second": record("new c", "new e"),
            "third": {"cfg": "c3", "entry": "e3", "acServer": "a3", "use_systemd": None, "x": 1.5},
            "": record("ce", "ee"),
        }).encode())

    def test_the_registry_is_read_only_after_the_questions(self):
        process = subprocess.Popen([ZARV, "add"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.box.env(), cwd=self.box.scratch)
        process.stdin.write(answers("late", "c", "e", "").encode())
        process.stdin.flush()
        # Wait until the last prompt is on screen, then change the file under it.
        shown = b""
        while not shown.endswith(PROMPTS[-1].encode()):
            shown += os.read(process.stdout.fileno(), 4096)
        self.box.write_registry(json.dumps({"meanwhile": record("c", "e")}))
        out, err = process.communicate(b"n\n", timeout=60)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(list(self.registry()), ["meanwhile", "late"])

    def test_end_of_input_at_any_prompt_stores_nothing(self):
        full = ["n", "c", "e", "", "y"]
        for given in range(5):
            with self.subTest(answers=given):
                result = self.box.zarv("add", input=answers(*full[:given]))
                self.assertFailedCleanly(result)
                # The last prompt's line is ended before the diagnostic.
                self.assertEqual(result.stdout.decode(), BANNER + "".join(PROMPTS[:given + 1]) + "\n")
                self.assertFalse(os.path.exists(CONFIG_DIR))
                self.assertFalse(os.path.exists(TEMPLATE))
                self.assertEqual(self.box.stub_calls(), [])

    def test_a_last_answer_without_line_feed_counts(self):
        result = self.box.zarv("add", input="n\nc\ne\n\ny")
        self.assertEqual(result.returncode, 0, result)
        self.assertTrue(self.registry()["n"]["use_systemd"])

    def test_an_answer_that_is_not_utf8_stores_nothing(self):
        self.box.write_registry("{}")
        for position in range(5):
            with self.subTest(position=position):
                lines = [b"n", b"c", b"e", b"", b"y"]
                lines[position] = b"\xff\xfe" + lines[position]
                result = self.box.zarv("add", input=b"\n".join(lines) + b"\n")
                self.assertFailedCleanly(result)
                self.assertEqual(self.box.read_registry(), b"{}")
                self.assertFalse(os.path.exists(TEMPLATE))

    def test_a_failed_reload_fails_the_registration_and_changes_no_record(self):
        failed = "❌ systemctl daemon-reload に失敗しました (終了ステータス 1)。登録は変更していません。\n"
        refused = ("❌ systemctl daemon-reload には root の権限が必要ですが、sudo が実行を拒否しました。"
                   "登録は変更していません。\n")
        # (label, environment, the template there first, what follows the dialogue)
        cases = [
            ("the reload after the template is made", {"ZARV_STUB_FAIL": "daemon-reload=1"}, False,
             TEMPLATE_CREATING + failed),
            ("the reload of every registration", {"ZARV_STUB_FAIL": "daemon-reload=1"}, True, failed),
            ("sudo refuses", {"ZARV_STUB_SUDO_REFUSES": "1"}, True, refused),
        ]
        for label, env, template, shown in cases:
            with self.subTest(label):
                self.box.write_registry(python_text({"w": record("old", "e")}))
                if template:
                    os.makedirs(os.path.dirname(TEMPLATE), exist_ok=True)
                    with open(TEMPLATE, "w") as f:
                        f.write(TEMPLATE_TEXT)
                elif os.path.exists(TEMPLATE):
                    os.unlink(TEMPLATE)
                before = file_state(CONFIG_FILE)
                self.box.clear_stub_calls()
                result = self.add("w", "c", "e", "", "y", status=1, env=self.box.env(**env))
                self.assertRun(result, 1, DIALOGUE + systemd_paths_warning(*fixed_paths_used("w", "CFG", "ENTRY")) +
                               shown, None)
                self.assertEqual(file_state(CONFIG_FILE), before)
                self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", "daemon-reload"],
                                                         ["sudo", "-n", "-l", "systemctl", "daemon-reload"]])

    def test_no_sudo_leaves_the_registry_unchanged(self):
        self.box.write_registry("{}")
        result = self.add("z", "c", "e", "", "y", status=1, env=self.box.env_without_programs())
        self.assertFailedCleanly(result)
        self.assertEqual(self.box.read_registry(), b"{}")

    def test_an_existing_files_permission_bits_are_kept(self):
        self.box.write_registry("{}")
        os.chmod(CONFIG_FILE, 0o600)
        self.add("p", "c", "e", "", "")
        self.assertEqual(stat.S_IMODE(os.stat(CONFIG_FILE).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(CONFIG_DIR)), ["servers.json", "servers.json.lock"])


class WhatRegistrationLeaves(SandboxTest):
    """The lines add prints about what the new record does not change: the
    paths systemd runs instead of the answers, a unit still in use after a
    switch to direct, and another registration with the same command line."""

    def add(self, name, cfg, entry, ac_server="", systemd="", env=None):
        result = self.box.zarv("add", input=add_answers(name, cfg, entry, ac_server, systemd), env=env)
        self.assertRun(result, 0, stderr=None)
        return result.stdout.decode()

    def test_paths_systemd_does_not_use(self):
        fixed = server_record("s")
        # (cfg, entry, acServer answers, the labels of the fixed paths used instead)
        cases = [
            (fixed["cfg"], fixed["entry"], "", []),
            (fixed["cfg"], fixed["entry"], DEFAULT_ACSERVER, []),
            ("/srv/s/server_cfg.ini", fixed["entry"], "", ["CFG"]),
            (fixed["cfg"], fixed["entry"], "/opt/acServer", ["AC"]),
            ("c", "e", "/opt/acServer", ["CFG", "ENTRY", "AC"]),
        ]
        for cfg, entry, ac_server, used in cases:
            with self.subTest(cfg=cfg, entry=entry, ac_server=ac_server):
                out = self.add("s", cfg, entry, ac_server, "y")
                after_answers = out[len(DIALOGUE):]
                warning = systemd_paths_warning(*fixed_paths_used("s", *used)) if used else ""
                self.assertTrue(after_answers.startswith(warning), after_answers)  # before the template's lines
                self.assertEqual(after_answers.count("⚠️"), 1 if used else 0, after_answers)
                # Stored as typed all the same.
                self.assertEqual(json.loads(self.box.read_registry())["s"],
                                 record(cfg, entry, ac_server or DEFAULT_ACSERVER, True))
        # A direct registration runs its own paths: nothing to say.
        self.assertNotIn("⚠️", self.add("d", "c", "e", "", "n"))

    def test_a_unit_still_in_use_after_switching_to_direct(self):
        managed = server_record("m", use_systemd=True)
        left = ("⚠️ 以前の systemd 登録のユニット assettocorsa@m.service は{}のままです。"
                "zarv stop 'm' でこのユニットも停止し、自動起動を無効にします{}。\n")
        before_start = " (手動で起動する前に実行してください)"
        # (label, the earlier record's mode, what systemctl show gives, the warning)
        cases = [
            ("enabled and running", True, "ActiveState=active\nUnitFileState=enabled",
             left.format("ブート時の自動起動が有効 (enabled)、稼働中 (active)", before_start)),
            ("enabled only", True, "ActiveState=inactive\nUnitFileState=enabled",
             left.format("ブート時の自動起動が有効 (enabled)", "")),
            ("restarting after a failure", True, "ActiveState=activating\nUnitFileState=disabled",
             left.format("稼働中 (activating)", before_start)),
            ("stopped and disabled", True, "ActiveState=inactive\nUnitFileState=disabled", ""),
            ("direct before", False, "ActiveState=active\nUnitFileState=enabled", ""),
        ]
        for label, was_systemd, shown, warning in cases:
            with self.subTest(label):
                self.box.write_registry(json.dumps({"m": dict(managed, use_systemd=was_systemd)}))
                self.box.clear_stub_calls()
                out = self.add("m", managed["cfg"], managed["entry"], "", "n", env=self.box.env(ZARV_STUB_SHOW=shown))
                self.assertEqual(out, DIALOGUE + warning + registered("m", False))
                self.assertEqual(json.loads(self.box.read_registry())["m"], dict(managed, use_systemd=False))
                self.assertEqual(self.box.sudo_calls(), [])  # told, not done

    def test_another_registration_with_the_same_command_line(self):
        a = record("/srv/a/server_cfg.ini", "/srv/a/entry_list.ini", "/srv/acServer")
        s = server_record("s", use_systemd=True)
        self.box.write_registry(json.dumps({"a": a, "s": s}))
        same = "⚠️ '{}' と '{}' のサーバーは同じコマンドラインで起動されます。zarv が root で起動して記録したもの以外は、どちらのサーバーのプロセスか区別できず、手動サーバーの stop で両方が止まります。\n"
        # (name, cfg, entry, acServer, systemd, the warnings)
        cases = [
            ("b", a["cfg"], a["entry"], a["acServer"], "", same.format("b", "a")),
            ("b", a["cfg"], a["entry"], "", "", ""),  # another executable
            ("a", a["cfg"], a["entry"], a["acServer"], "", ""),  # itself, registered again
            # The paths systemd runs s with.
            ("d", s["cfg"], s["entry"], "", "", same.format("d", "s")),
        ]
        for name, cfg, entry, ac_server, systemd, warnings in cases:
            with self.subTest(name=name, cfg=cfg, ac_server=ac_server):
                out = self.add(name, cfg, entry, ac_server, systemd)
                self.assertEqual(out, DIALOGUE + warnings + registered(name, False))
                self.box.write_registry(json.dumps({"a": a, "s": s}))


class Rights(SandboxTest):
    """add and remove, run by a user who can't change the registry, refuse
    before the first question instead of losing the answers."""

    def run_as(self, uid, *args, input=b""):
        return subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--", ZARV, *args],
                              input=input, capture_output=True, env=self.box.env(), cwd="/", timeout=60)

    def test_refused_before_anything_is_asked(self):
        self.box.write_registry(python_text({"a": record("c", "e")}))
        before = self.box.read_registry()
        for args in (["add"], ["remove", "a"], ["remove", "unregistered"]):
            with self.subTest(args=args):
                result = self.run_as(65534, *args, input=add_answers("b", "c", "e").encode())
                self.assertRun(result, 1, REGISTRY_NEEDS_ROOT)
                self.assertEqual(self.box.read_registry(), before)
        # Without /etc/zarv, the user can't create it in /etc either.
        shutil.rmtree(CONFIG_DIR)
        self.assertRun(self.run_as(65534, "add"), 1, REGISTRY_NEEDS_ROOT)

    def test_a_user_who_may_write_the_registry_is_asked(self):
        os.makedirs(CONFIG_DIR)
        os.chown(CONFIG_DIR, 1234, 1234)
        result = self.run_as(1234, "add", input=add_answers("b", "c", "e").encode())
        self.assertRun(result, 0, DIALOGUE + registered("b", False))
        self.assertEqual(json.loads(self.box.read_registry()), {"b": record("c", "e")})
        # The lock file is root's once root has changed the registry.
        os.chown(LOCK_FILE, 0, 0)
        os.chmod(LOCK_FILE, 0o600)
        self.assertRun(self.run_as(1234, "add"), 1, REGISTRY_NEEDS_ROOT)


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
        self.assertRun(result, 0, TEMPLATE_CREATING + RELOAD_OUT + TEMPLATE_CREATED + RELOAD_OUT + RELOADED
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
                                    "template_created": False, "warnings": [], "refusals": {}})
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
        args = ("--name", "beta", "--cfg", rec["cfg"], "--entry", rec["entry"], "--systemd")
        self.box.write_registry(python_text({"beta": rec}))
        registry = file_state(CONFIG_FILE)
        self.assertRun(self.add(*args, "--dry-run"), 0,
                       f"サーバー 'beta' はすでに同じ内容で登録されています。{TEMPLATE} を作成します"
                       " (--dry-run のため何も変更していません)。\n")
        self.assertFalse(os.path.exists(TEMPLATE))
        # Said in its own line: the registration is neither changed nor written again.
        self.assertRun(self.add(*args), 0, TEMPLATE_CREATING + RELOAD_OUT + TEMPLATE_CREATED +
                       "✅ サーバー 'beta' はすでに同じ内容で登録されています。登録は変更せず、テンプレートだけを作成しました。\n",
                       None)
        self.assertEqual(file_state(CONFIG_FILE), registry)
        self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", "daemon-reload"]])
        os.unlink(TEMPLATE)
        document = json.loads(self.add(*args, "--json").stdout)
        self.assertEqual((document["changed"], document["template_created"]), (True, True))
        self.assertEqual(document["before"], document["after"])
        self.assertTrue(os.path.exists(TEMPLATE))
        self.assertEqual(file_state(CONFIG_FILE), registry)

    def test_json_keeps_warnings_and_nothing_else_on_standard_output(self):
        os.makedirs(os.path.dirname(TEMPLATE), exist_ok=True)
        result = self.add("--name", "bad name", "--cfg", "c", "--entry", "e", "--systemd", "--json")
        document = json.loads(result.stdout)
        self.assertEqual(document["name"], "bad name")
        self.assertEqual(document["before"], None)
        self.assertEqual(document["after"], record("c", "e", use_systemd=True))
        self.assertEqual(document["template_created"], True)
        self.assertEqual(document["warnings"], [unusable_name_in_add("bad name")])
        self.assertEqual(json.loads(self.box.read_registry()), {"bad name": record("c", "e", use_systemd=True)})

    def test_json_gives_way_to_the_failure_of_a_reload(self):
        self.box.write_registry("{}")
        result = self.add("--name", "beta", "--cfg", "c", "--entry", "e", "--systemd", "--json", status=1,
                          env=self.box.env(ZARV_STUB_FAIL="daemon-reload=4"))
        self.assertRun(result, 1, "❌ systemctl daemon-reload に失敗しました (終了ステータス 4)。登録は変更していません。\n",
                       None)
        self.assertEqual(self.box.read_registry(), b"{}")
        # Not sudo's own status: nothing asked of it.
        self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", "daemon-reload"]])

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
            # A name that is empty once trimmed, as it would be stored.
            *(["--name", name, "--cfg", "c", "--entry", "e", *more]
              for name in ("", " ", "\t", " \u3000\n") for more in ([], ["--systemd", "--json"])),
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


class InstanceNames(SandboxTest):
    USABLE = SYSTEMD_USABLE_NAMES
    UNUSABLE = SYSTEMD_UNUSABLE_NAMES

    def test_add_warns_after_the_answers_and_still_stores(self):
        for name in self.USABLE + self.UNUSABLE:
            with self.subTest(name=name[:20]):
                self.box.clear_stub_calls()
                result = self.box.zarv("add", input=add_answers(name, "c", "e", "", "y"))
                self.assertRun(result, 0, stderr=None)
                out = result.stdout.decode()
                self.assertTrue(out.startswith(DIALOGUE), out)
                after_answers = out[len(DIALOGUE):]
                warned = after_answers.startswith(f"⚠️ {unusable_name_in_add(name)}\n")
                self.assertEqual(warned, name in self.UNUSABLE, after_answers)
                if warned:
                    # The template is in place: systemd has nothing to load for
                    # a name it can't take, and is not reloaded.
                    self.assertEqual(after_answers, f"⚠️ {unusable_name_in_add(name)}\n" + registered(name, True))
                    self.assertEqual(self.box.sudo_calls(), [])
                self.assertTrue(json.loads(self.box.read_registry())[name]["use_systemd"])

    def test_a_name_systemd_cannot_take_only_gets_the_template_it_lacks(self):
        result = self.box.zarv("add", "--name", "鈴鹿", "--cfg", "c", "--entry", "e", "--systemd")
        self.assertRun(result, 0, f"⚠️ {unusable_name_in_add('鈴鹿')}\n" + TEMPLATE_CREATING + RELOAD_OUT +
                       TEMPLATE_CREATED + registered("鈴鹿", True), None)
        # The one reload loads the new template.
        self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", "daemon-reload"]])

    def test_a_direct_registration_is_not_warned_about(self):
        result = self.box.zarv("add", input=add_answers("東京", "c", "e", "", ""))
        self.assertRun(result, 0)
        self.assertNotIn("⚠️", result.stdout.decode())


class DirectServers(DirectPair, SandboxTest):
    def test_re_registering_a_running_server_warns_that_it_keeps_the_old_settings(self):
        pids = {"a": self.start("a"),  # launched and recorded by start
                "b": self.box.spawn(server_argv(self.records["b"]))}  # started by hand: found by its command line only
        self.box.wait_for_process(server_argv(self.records["b"]))
        restart = "⚠️ 手動サーバー '{}' は以前の設定のまま実行中です (PID {})。新しい設定で動かすには zarv restart '{}' を実行してください。\n"
        unreachable = ("⚠️ 手動サーバー '{}' は以前の設定のまま実行中です (PID {})。"
                       "新しい設定の stop ではこのプロセスは停止されません。\n")
        # A launch recorded under a name now systemd-managed: its stop ends it.
        left = ("⚠️ 以前の手動サーバー '{}' (PID {}) が実行中です。systemd で起動する前に zarv stop '{}' で"
                "停止してください。\n")
        # (name, answers: cfg, entry, acServer, systemd, the warning)
        cases = [
            ("a", self.records["a"]["cfg"], self.records["a"]["entry"], "", "", None),
            ("a", self.records["a"]["cfg"], self.records["a"]["entry"], DEFAULT_ACSERVER, "n", None),
            ("a", "/other/server_cfg.ini", self.records["a"]["entry"], "", "", restart),
            ("a", self.records["a"]["cfg"], self.records["a"]["entry"], "/other/acServer", "", restart),
            ("a", self.records["a"]["cfg"], self.records["a"]["entry"], "", "y", left),
            ("b", "/other/server_cfg.ini", self.records["b"]["entry"], "", "", unreachable),
        ]
        for name, cfg, entry, ac_server, systemd, warning in cases:
            with self.subTest(name=name, cfg=cfg, ac_server=ac_server, systemd=systemd):
                self.box.write_registry(json.dumps(self.records))
                result = self.box.zarv("add", input=add_answers(name, cfg, entry, ac_server, systemd))
                self.assertRun(result, 0, stderr=None)
                out = result.stdout.decode()
                self.assertEqual("実行中です" in out, warning is not None, out)
                if warning:
                    self.assertIn(warning.format(name, pids[name], name) + f"\n✅ サーバー '{name}' を登録しました。\n", out)
                self.assertEqual(json.loads(self.box.read_registry())[name]["cfg"], cfg)
        self.assertTrue(all(is_alive(pid) for pid in pids.values()))
