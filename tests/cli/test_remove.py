"""remove, with its question and with --yes: systemd-managed servers (stubbed
systemctl) and direct servers (real stand-ins, real pkill)."""

import fcntl
import json
import os
import subprocess
import time

from fixtures import (CONFIG_FILE, DEFAULT_ACSERVER, DID_YOU_MEAN, LOCK_FILE, NOT_REGISTERED, REMOVE_QUESTION,
                      TEMPLATE, python_text, record, server_argv, server_record, unit, unusable_name)
from sandbox import ZARV, SandboxTest, file_state


class Remove(SandboxTest):
    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.registry = {"first": record("c1", "e1", use_systemd=True), "alpha": record("c", "e", use_systemd=True),
                         "直接": server_record("direct"), "last": dict(record("c3", "e3"), extra=[1.5, None])}
        self.box.write_registry(python_text(self.registry))
        with open(TEMPLATE, "w") as f:
            f.write("[Unit]\n")

    def remove(self, name, answer, **kwargs):
        return self.box.zarv("remove", name, input=answer + "\n", **kwargs)

    def assertRemoved(self, name):
        del self.registry[name]
        self.assertEqual(self.box.read_registry().decode(), python_text(self.registry))

    def test_only_y_removes(self):
        before = file_state(CONFIG_FILE)
        for answer in ("", "n", "yes", "Ｙ", "no y"):
            with self.subTest(answer=answer):
                result = self.remove("alpha", answer)
                self.assertRun(result, 0, REMOVE_QUESTION.format("alpha") + "削除を取りやめました。何も変更していません。\n")
        self.assertEqual(file_state(CONFIG_FILE), before)
        self.assertEqual(self.box.stub_calls(), [])
        result = self.remove("alpha", " Y\u3000")
        self.assertRun(result, 0, REMOVE_QUESTION.format("alpha") + "🛑 systemd サーバー 'alpha' を停止し、自動起動を無効にします...\n"
                       "systemctl disable: out\n✅ 'alpha' の登録を削除しました。\n", "systemctl disable: err\n")
        self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", "disable", "--now", unit("alpha")]])
        self.assertRemoved("alpha")
        self.assertEqual(file_state(TEMPLATE)[0], b"[Unit]\n")

    def test_refusals_and_failures_change_nothing(self):
        before = file_state(CONFIG_FILE)
        cases = [
            ("unregistered", "alph", "y", {}, 0, NOT_REGISTERED.format("alph") + DID_YOU_MEAN.format("alpha")),
            ("end of input", "alpha", None, {}, 1, REMOVE_QUESTION.format("alpha") + "\n"),
            ("systemctl fails", "alpha", "y", {"ZARV_STUB_FAIL": "disable=1"}, 1,
             REMOVE_QUESTION.format("alpha") + "🛑 systemd サーバー 'alpha' を停止し、自動起動を無効にします...\n"
             "❌ systemctl disable --now に失敗しました (終了ステータス 1)。\n"),
        ]
        for label, name, answer, env, status, stdout in cases:
            with self.subTest(label):
                result = self.box.zarv("remove", name, input=b"" if answer is None else answer + "\n",
                                       env=self.box.env(**env))
                self.assertEqual(result.returncode, status, result)
                self.assertEqual(result.stdout.decode(), stdout)
                self.assertEqual(file_state(CONFIG_FILE), before)

    def test_a_running_direct_server_is_stopped_and_removed(self):
        self.box.zarv("start", "直接")
        [pid] = self.box.wait_for_process(server_argv(self.registry["直接"]))
        result = self.remove("直接", "y")
        self.assertRun(result, 0, REMOVE_QUESTION.format("直接") + "🛑 手動サーバー '直接' を停止中...\n"
                                  "✅ '直接' の登録を削除しました。\n")
        self.assertTrue(self.box.wait_until_gone(pid))
        self.assertRemoved("直接")
        # The last one too, and then the first: the rest stays in order.
        self.assertRun(self.remove("last", "y"), 0, stderr=None)
        self.assertRemoved("last")

    def answer_after_a_change(self, name, change):
        """Runs remove, makes the change while the question waits, then
        answers y; returns the exit status and what was printed."""
        remover = subprocess.Popen([ZARV, "remove", name], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.box.env(), cwd=self.box.scratch)
        question = REMOVE_QUESTION.format(name).encode()
        shown = b""
        while not shown.endswith(question):
            piece = os.read(remover.stdout.fileno(), 4096)
            self.assertTrue(piece, shown)
            shown += piece
        change()
        out, err = remover.communicate(b"y\n", timeout=60)
        self.assertNotIn(b"zarv:", err)
        return remover.returncode, (shown + out).decode()

    def test_only_the_record_asked_about_is_removed(self):
        changed = dict(self.registry, alpha=record("c2", "e2", use_systemd=True))
        removed = {k: v for k, v in self.registry.items() if k != "alpha"}
        refused = REMOVE_QUESTION.format("alpha") + "❌ 'alpha' の登録は確認の後に変更されたため、削除していません。\n"
        # (label, registry written while the question waits, status, output, registry afterwards)
        cases = [
            ("registered again", changed, 1, refused, changed),
            ("removed meanwhile", removed, 1, refused, removed),
            ("another record added", dict(self.registry, new=record("n", "n")), 0,
             REMOVE_QUESTION.format("alpha") + "🛑 systemd サーバー 'alpha' を停止し、自動起動を無効にします...\n"
             "systemctl disable: out\n✅ 'alpha' の登録を削除しました。\n", dict(removed, new=record("n", "n"))),
        ]
        for label, meanwhile, status, output, after in cases:
            with self.subTest(label):
                self.box.write_registry(python_text(self.registry))
                self.box.clear_stub_calls()
                result = self.answer_after_a_change("alpha", lambda: self.box.write_registry(python_text(meanwhile)))
                self.assertEqual(result, (status, output))
                self.assertEqual(self.box.read_registry().decode(), python_text(after))
                self.assertEqual(len(self.box.sudo_calls()), 1 - status)  # nothing stopped when refused

    def test_a_broken_record_is_removed_without_stopping_anything(self):
        for name, value in [("bad", 42), ("partial", {"cfg": "c", "entry": "e"}), ("list", [1, 2])]:
            with self.subTest(name):
                self.registry[name] = value
                self.box.write_registry(python_text(self.registry))
                self.box.clear_stub_calls()
                result = self.remove(name, "y")
                self.assertRun(result, 0, REMOVE_QUESTION.format(name) +
                               f"⚠️ '{name}' の登録内容が不完全なため、サーバーの停止は行いません。\n"
                               f"✅ '{name}' の登録を削除しました。\n")
                self.assertRemoved(name)
                self.assertEqual(self.box.stub_calls(), [])

    def test_a_name_systemd_cannot_take_runs_no_systemctl(self):
        self.registry["鈴鹿"] = record("c", "e", use_systemd=True)
        self.box.write_registry(python_text(self.registry))
        result = self.remove("鈴鹿", "y")
        self.assertRun(result, 0, REMOVE_QUESTION.format("鈴鹿") + "⚠️ " + unusable_name("鈴鹿") + "systemd には何もしません。\n"
                       "✅ '鈴鹿' の登録を削除しました。\n")
        self.assertRemoved("鈴鹿")
        self.assertEqual(self.box.stub_calls(), [])

    def test_a_unit_left_by_an_earlier_systemd_registration_is_disabled(self):
        self.registry["plain"] = server_record("plain")
        stop_direct = REMOVE_QUESTION.format("plain") + "🛑 手動サーバー 'plain' を停止中...\n"
        unit_left = ("🛑 systemd ユニット assettocorsa@plain.service が残っているため、停止し、自動起動を無効にします...\n"
                     "systemctl disable: out\n")
        # (label, what systemctl show gives, status, output after the direct stop, disabled, removed)
        cases = [
            ("not in use", "ActiveState=inactive\nUnitFileState=disabled", 0, "", False, True),
            ("enabled", "ActiveState=inactive\nUnitFileState=enabled", 0, unit_left, True, True),
            ("running", "ActiveState=active\nUnitFileState=disabled", 0, unit_left, True, True),
            ("waiting to be restarted", "ActiveState=activating\nUnitFileState=disabled", 0, unit_left, True, True),
            ("failed and disabled", "ActiveState=failed\nUnitFileState=disabled", 0, "", False, True),
            ("systemd can't be asked", None, 1,
             "❌ systemctl show に失敗しました (終了ステータス 1)。登録は削除していません。\n", False, False),
        ]
        for label, shown, status, output, disabled, removed in cases:
            with self.subTest(label):
                self.box.write_registry(python_text(self.registry))
                self.box.clear_stub_calls()
                env = {"ZARV_STUB_FAIL": "show=1"} if shown is None else {"ZARV_STUB_SHOW": shown}
                result = self.remove("plain", "y", env=self.box.env(**env))
                done = "✅ 'plain' の登録を削除しました。\n" if removed else ""
                self.assertRun(result, status, stop_direct + output + done, None)
                self.assertEqual(self.box.sudo_calls(),
                                 [["sudo", "systemctl", "disable", "--now", unit("plain")]] if disabled else [])
                self.assertEqual("plain" not in json.loads(self.box.read_registry()), removed)

    def test_waits_for_a_registration_in_progress(self):
        os.makedirs(os.path.dirname(LOCK_FILE), exist_ok=True)
        with open(LOCK_FILE, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            remover = subprocess.Popen([ZARV, "remove", "last"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=self.box.env(), cwd=self.box.scratch)
            remover.stdin.write(b"y\n")
            remover.stdin.close()
            # Whatever it has done by now, it has not written the registry.
            time.sleep(0.5)
            self.assertEqual(self.box.read_registry().decode(), python_text(self.registry))
            fcntl.flock(lock, fcntl.LOCK_UN)
        out = remover.stdout.read()
        self.assertEqual(remover.wait(timeout=60), 0, out)
        remover.stderr.close()
        remover.stdout.close()
        self.assertRemoved("last")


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
