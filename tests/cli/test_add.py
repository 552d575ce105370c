"""The add dialogue: prompts, answers, the unit template and the stored record."""

import json
import os
import shutil
import stat
import subprocess

from fixtures import (BANNER, CONFIG_DIR, CONFIG_FILE, DEFAULT_ACSERVER, LOCK_FILE, PROMPTS, REGISTRY_NEEDS_ROOT,
                      RELOADED, TEMPLATE, TEMPLATE_CREATED, add_answers, answers, fixed_paths_used, python_text,
                      record, registered, server_record, systemd_paths_warning)
from sandbox import ZARV, SandboxTest

DIALOGUE = BANNER + "".join(PROMPTS)
TEMPLATE_TEXT = """[Unit]
Description=Assetto Corsa Dedicated Server (%i)
After=network.target

[Service]
User=steam
WorkingDirectory=/home/steam/assetto_corsa
ExecStart=/home/steam/assetto_corsa/acServer \\
    -c /home/steam/assetto_corsa/servers/%i/cfg/server_cfg.ini \\
    -e /home/steam/assetto_corsa/servers/%i/cfg/entry_list.ini
Restart=on-failure
RestartSec=5
StandardOutput=journal
StandardError=journal

[Install]
WantedBy=multi-user.target
"""
CREATING = "🧩 systemd テンプレートが存在しないため作成します...\n"
RELOAD_OUT = "systemctl daemon-reload: out\n"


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
        self.assertRun(result, 0, DIALOGUE + unused + CREATING + RELOAD_OUT + TEMPLATE_CREATED + RELOAD_OUT + RELOADED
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

    def test_a_failed_reload_is_a_warning_and_the_record_is_stored(self):
        result = self.add("w", "c", "e", "", "y", env=self.box.env(ZARV_STUB_FAIL="daemon-reload=1"))
        out = result.stdout.decode()
        self.assertEqual(out.count("⚠️ systemd のリロードに失敗しました (終了ステータス 1)。\n"), 2, out)
        self.assertNotIn(RELOADED, out)
        self.assertTrue(out.endswith(registered("w", True)), out)
        self.assertTrue(self.registry()["w"]["use_systemd"])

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
        same = "⚠️ '{}' と '{}' のサーバーは同じコマンドラインで起動されます。手動サーバーの stop で両方のサーバーが止まります。\n"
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
