"""remove and restart, for systemd-managed servers (stubbed systemctl) and for
direct servers (real processes, real pkill)."""

import fcntl
import json
import os
import subprocess
import time

from fixtures import (CONFIG_FILE, DEFAULT_ACSERVER, LOCK_FILE, NOT_REGISTERED, TEMPLATE, python_text,
                      record, server_argv as launched, server_record as direct_record, unit, unusable_name)
from sandbox import ZARV, SandboxTest, file_state, is_alive

QUESTION = "'{}' の登録を削除しますか？ (y/N) >> "


class Remove(SandboxTest):
    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.registry = {"first": record("c1", "e1", use_systemd=True), "alpha": record("c", "e", use_systemd=True),
                         "直接": direct_record("direct"), "last": dict(record("c3", "e3"), extra=[1.5, None])}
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
                self.assertRun(result, 0, QUESTION.format("alpha") + "削除を取りやめました。何も変更していません。\n")
        self.assertEqual(file_state(CONFIG_FILE), before)
        self.assertEqual(self.box.stub_calls(), [])
        result = self.remove("alpha", " Y\u3000")
        self.assertRun(result, 0, QUESTION.format("alpha") + "🛑 systemd サーバー 'alpha' を停止し、自動起動を無効にします...\n"
                       "systemctl disable: out\n✅ 'alpha' の登録を削除しました。\n", "systemctl disable: err\n")
        self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", "disable", "--now", unit("alpha")]])
        self.assertRemoved("alpha")
        self.assertEqual(file_state(TEMPLATE)[0], b"[Unit]\n")

    def test_refusals_and_failures_change_nothing(self):
        before = file_state(CONFIG_FILE)
        fake = os.path.join(self.box.scratch, "fake-bin")
        os.makedirs(fake)
        with open(f"{fake}/pkill", "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        os.chmod(f"{fake}/pkill", 0o755)
        cases = [
            ("unregistered", "alph", "y", {}, 0, NOT_REGISTERED.format("alph")),
            ("end of input", "alpha", None, {}, 1, QUESTION.format("alpha") + "\n"),
            ("systemctl fails", "alpha", "y", {"ZARV_STUB_FAIL": "disable=1"}, 1,
             QUESTION.format("alpha") + "🛑 systemd サーバー 'alpha' を停止し、自動起動を無効にします...\n"
             "❌ systemctl disable --now に失敗しました (終了ステータス 1)。\n"),
            ("pkill fails", "直接", "y", {"PATH": fake + ":/usr/bin:/bin"}, 1,
             QUESTION.format("直接") + "🛑 手動サーバー '直接' を停止中...\n"
             "❌ 手動サーバー '直接' を停止できませんでした (pkill 終了ステータス 3)。\n"),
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
        [pid] = self.box.wait_for_process(launched(self.registry["直接"]))
        result = self.remove("直接", "y")
        self.assertRun(result, 0, QUESTION.format("直接") + "🛑 手動サーバー '直接' を停止中...\n"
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
        question = QUESTION.format(name).encode()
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
        refused = QUESTION.format("alpha") + "❌ 'alpha' の登録は確認の後に変更されたため、削除していません。\n"
        # (label, registry written while the question waits, status, output, registry afterwards)
        cases = [
            ("registered again", changed, 1, refused, changed),
            ("removed meanwhile", removed, 1, refused, removed),
            ("another record added", dict(self.registry, new=record("n", "n")), 0,
             QUESTION.format("alpha") + "🛑 systemd サーバー 'alpha' を停止し、自動起動を無効にします...\n"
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
                self.assertRun(result, 0, QUESTION.format(name) +
                               f"⚠️ '{name}' の登録内容が不完全なため、サーバーの停止は行いません。\n"
                               f"✅ '{name}' の登録を削除しました。\n")
                self.assertRemoved(name)
                self.assertEqual(self.box.stub_calls(), [])

    def test_a_name_systemd_cannot_take_runs_no_systemctl(self):
        self.registry["鈴鹿"] = record("c", "e", use_systemd=True)
        self.box.write_registry(python_text(self.registry))
        result = self.remove("鈴鹿", "y")
        self.assertRun(result, 0, QUESTION.format("鈴鹿") + "⚠️ " + unusable_name("鈴鹿") + "systemd には何もしません。\n"
                       "✅ '鈴鹿' の登録を削除しました。\n")
        self.assertRemoved("鈴鹿")
        self.assertEqual(self.box.stub_calls(), [])

    def test_a_unit_left_by_an_earlier_systemd_registration_is_disabled(self):
        self.registry["plain"] = direct_record("plain")
        stop_direct = QUESTION.format("plain") + "🛑 手動サーバー 'plain' を停止中...\n"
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


class Restart(SandboxTest):
    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.records = {"alpha": record("c", "e", use_systemd=True), "my server": record("c", "e", use_systemd=True),
                        "a": direct_record("a")}
        self.box.write_registry(json.dumps(self.records))

    def test_systemd_managed(self):
        cases = [
            ("alpha", {}, 0, "🔄 systemd サーバー 'alpha' を再起動します...\nsystemctl restart: out\n"
                             "✅ 再起動要求を systemd に送信しました。\n", [["restart", unit("alpha")]]),
            ("alpha", {"ZARV_STUB_FAIL": "restart=5"}, 1,
             "🔄 systemd サーバー 'alpha' を再起動します...\n❌ systemctl restart に失敗しました (終了ステータス 5)。\n",
             [["restart", unit("alpha")]]),
            ("my server", {}, 1, None, []),
            ("nobody", {}, 0, NOT_REGISTERED.format("nobody"), []),
        ]
        for name, env, status, stdout, calls in cases:
            with self.subTest(name=name, env=env):
                self.box.clear_stub_calls()
                result = self.box.zarv("restart", name, env=self.box.env(**env))
                self.assertEqual(result.returncode, status, result)
                if stdout is None:
                    self.assertTrue(result.stdout.decode().startswith(f"❌ '{name}' は systemd の"), result.stdout)
                else:
                    self.assertEqual(result.stdout.decode(), stdout)
                self.assertEqual([c[2:] for c in self.box.sudo_calls()], calls)

    def test_direct_server_is_replaced_by_a_new_process(self):
        expected = "🔄 手動サーバー 'a' を再起動中...\n✅ 手動サーバーを再起動しました。\n"
        # Not running: it is started, and the line says so.
        self.assertRun(self.box.zarv("restart", "a"), 0,
                       "🔄 手動サーバー 'a' を再起動中...\n✅ 手動サーバーは稼働していなかったため、起動しました。\n")
        [first] = self.box.wait_for_process(launched(self.records["a"]))
        self.assertRun(self.box.zarv("restart", "a"), 0, expected)
        self.assertTrue(self.box.wait_until_gone(first))
        [second] = self.box.wait_for_process(launched(self.records["a"]))
        self.assertNotEqual(first, second)
        self.assertEqual(self.box.processes_running(launched(self.records["a"])), [second])

    def test_a_server_that_does_not_end_is_not_started_again(self):
        stubborn = "/home/steam/stubborn"
        with open(stubborn, "w") as f:
            f.write("#!/usr/bin/python3\nimport signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                    "open('/home/steam/ready', 'w').close()\ntime.sleep(1000)\n")
        os.chmod(stubborn, 0o755)
        rec = direct_record("s", stubborn)
        self.box.write_registry(json.dumps({"s": rec}))
        self.box.zarv("start", "s")
        [pid] = self.box.wait_for_process(["/usr/bin/python3", *launched(rec)])
        while not os.path.exists("/home/steam/ready"):  # SIGTERM is ignored from then on
            time.sleep(0.05)
        result = self.box.zarv("restart", "s")
        self.assertRun(result, 1, "🔄 手動サーバー 's' を再起動中...\n"
                                  f"❌ 手動サーバー 's' が 10 秒以内に終了しませんでした (PID {pid})。新しく起動していません。\n")
        self.assertTrue(is_alive(pid))
        self.assertEqual(self.box.processes_running(["/usr/bin/python3", *launched(rec)]), [pid])
