"""Every ✅ of start, restart, stop and remove holds once it is printed: a
server that ends at once is not "started", one that is still running is not
"stopped", a process of another user that only looks like a server is not
taken for it, and a server registered again is still reached by its name.
Direct servers are real stand-ins, misbehaving as their server_cfg.ini's
[STANDIN] section says; systemd is the stub, showing the unit as
ZARV_STUB_SHOW_STARTED says once it was started."""

import fcntl
import json
import os
import subprocess
import time

from fixtures import (DEFAULT_ACSERVER, DIRECT_STARTED, DIRECT_STARTING, DIRECT_STOPPED, DIRECT_STOPPING,
                      SYSTEMD_RESTART_SENT, SYSTEMD_RESTARTING, SYSTEMD_START_SENT, SYSTEMD_STARTING, add_answers,
                      name_lock, python_text, record, server_argv, server_dir, server_log, server_record, unit)
from sandbox import ZARV, SandboxTest, is_alive

REMOVE_QUESTION = "'{}' の登録を削除しますか？ (y/N) >> "
DIRECT_RESTARTING = "🔄 手動サーバー '{}' を再起動中...\n"
DIRECT_RESTARTED = "✅ 手動サーバーを再起動しました。\n"
# Shared by the tests and the look-alike processes that run as nobody.
SHARED = "/home/shared"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def standin_record(name, behaviour=""):
    """A direct record whose server_cfg.ini tells the stand-in how to behave."""
    rec = server_record(name)
    write(rec["cfg"], f"[SERVER]\nNAME={name}\n\n[STANDIN]\n{behaviour}\n")
    write(rec["entry"], "[CAR_0]\n")
    return rec


def ended_at_once(kind, name, how, output):
    return f"❌ {kind} '{name}' は起動直後に終了しました ({how})。{output}\n"


def logs_hint(name):
    return f"出力は zarv logs '{name}' で確認できます。"


def discarded(name):
    return f"出力は破棄されました ({server_dir(name)}/logs を作成すると残ります)。"


def not_ended(name, pid, after=""):
    return f"❌ 手動サーバー '{name}' が 10 秒以内に終了しませんでした (PID {pid})。{after}\n"


class EarlyEnd(SandboxTest):
    """A direct server that dies at once: start and restart say so, with how
    it ended and where its output went, and exit 1."""

    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)

    def test_start_and_restart_report_how_it_ended_and_where_its_output_went(self):
        # (label, [STANDIN] lines, log directory, how it ended, where its output went)
        cases = [
            ("a taken port", "exit_status=1", True, "終了ステータス 1", logs_hint),
            ("a mistyped path, output discarded", "exit_status=2", False, "終了ステータス 2", discarded),
            ("killed", "exit_signal=9", True, "シグナル SIGKILL", logs_hint),
        ]
        # A name that is no one path component has no log directory to create.
        rec = standin_record("x", "exit_status=3")
        self.box.write_registry(json.dumps({"x/y": rec}))
        self.assertRun(self.box.zarv("start", "x/y"), 1, DIRECT_STARTING.format("x/y") +
                       ended_at_once("手動サーバー", "x/y", "終了ステータス 3", "出力は破棄されました。"))
        for number, (label, behaviour, log_dir, how, output) in enumerate(cases):
            for command, first_line in (("start", DIRECT_STARTING), ("restart", DIRECT_RESTARTING)):
                with self.subTest(label, command=command):
                    name = f"{command}-{number}"
                    rec = standin_record(name, behaviour)
                    if log_dir:
                        os.makedirs(os.path.dirname(server_log(name)), exist_ok=True)
                    self.box.write_registry(json.dumps({name: rec}))
                    result = self.box.zarv(command, name)
                    self.assertRun(result, 1, first_line.format(name) +
                                   ended_at_once("手動サーバー", name, how, output(name)))
                    self.assertEqual(self.box.processes_running(server_argv(rec)), [])
                    if log_dir:
                        with open(server_log(name)) as f:
                            self.assertIn("standin started: -c ", f.read())

    def test_a_server_that_stays_up_is_started(self):
        rec = standin_record("a")
        self.box.write_registry(json.dumps({"a": rec}))
        self.assertRun(self.box.zarv("start", "a"), 0, DIRECT_STARTING.format("a") + DIRECT_STARTED)
        [pid] = self.box.wait_for_process(server_argv(rec))
        self.assertTrue(is_alive(pid))


class Stopping(SandboxTest):
    """stop (and the stop inside remove and restart) waits for the server to
    end, and says when it did not."""

    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)

    def start(self, name, rec):
        self.assertRun(self.box.zarv("start", name), 0, DIRECT_STARTING.format(name) + DIRECT_STARTED)
        [pid] = self.box.wait_for_process(server_argv(rec))
        return pid

    def test_a_slow_server_is_gone_when_stop_says_so(self):
        rec = standin_record("slow", "stop_seconds=3")
        self.box.write_registry(json.dumps({"slow": rec}))
        pid = self.start("slow", rec)
        self.assertRun(self.box.zarv("stop", "slow"), 0, DIRECT_STOPPING.format("slow") + DIRECT_STOPPED)
        self.assertFalse(is_alive(pid))
        # A scripted stop-then-start starts it again at once.
        self.start("slow", rec)

    def test_a_server_that_ignores_sigterm_is_not_stopped_nor_removed(self):
        rec = standin_record("s", "ignore_sigterm=1")
        self.box.write_registry(python_text({"s": rec}))
        pid = self.start("s", rec)
        result = self.box.zarv("stop", "s")
        self.assertRun(result, 1, DIRECT_STOPPING.format("s") + not_ended("s", pid))
        self.assertTrue(is_alive(pid))

        result = self.box.zarv("remove", "s", input="y\n")
        self.assertRun(result, 1, REMOVE_QUESTION.format("s") + DIRECT_STOPPING.format("s") +
                       not_ended("s", pid, "登録は削除していません。"))
        self.assertTrue(is_alive(pid))
        self.assertEqual(self.box.read_registry().decode(), python_text({"s": rec}))


class LookAlikes(SandboxTest):
    """A process of another user whose command line is a registered
    server's, and which ignores SIGTERM: not the server."""

    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.rec = standin_record("a")
        self.box.write_registry(json.dumps({"a": self.rec}))
        os.makedirs(SHARED, mode=0o1777)
        os.chmod(SHARED, 0o1777)
        ready = f"{SHARED}/ready"
        code = ("import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
                f"open({ready!r}, 'w').close(); time.sleep(1000) # {DEFAULT_ACSERVER}")
        self.look_alike = self.box.spawn(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                          "/usr/bin/python3", "-c", code, *server_argv(self.rec)[1:]])
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):  # SIGTERM is ignored from then on
            self.assertLess(time.monotonic(), deadline, "the look-alike did not start")
            time.sleep(0.05)

    def test_start_restart_stop_and_add_act_on_the_server_alone(self):
        argv = server_argv(self.rec)
        # Not "already running": the server is started.
        self.assertRun(self.box.zarv("start", "a"), 0, DIRECT_STARTING.format("a") + DIRECT_STARTED)
        [first] = self.box.wait_for_process(argv)
        # The look-alike outlives SIGTERM; restart does not wait for it.
        self.assertRun(self.box.zarv("restart", "a"), 0, DIRECT_RESTARTING.format("a") + DIRECT_RESTARTED)
        self.assertFalse(is_alive(first))
        [second] = self.box.wait_for_process(argv)
        self.assertRun(self.box.zarv("stop", "a"), 0, DIRECT_STOPPING.format("a") + DIRECT_STOPPED)
        self.assertFalse(is_alive(second))
        # Nothing of a's runs with the settings that a new registration replaces.
        result = self.box.zarv("add", input=add_answers("a", "/other/server_cfg.ini", self.rec["entry"]))
        self.assertRun(result, 0)
        self.assertNotIn("⚠️", result.stdout.decode())
        self.assertTrue(is_alive(self.look_alike))


class SystemdWatch(SandboxTest):
    """After systemctl start or restart, the unit is watched: a server that
    ended, waits to be restarted, or was restarted, is not "started"."""

    def setUp(self):
        super().setUp()
        self.box.write_registry(json.dumps({"alpha": record("c", "e", use_systemd=True)}))

    def test_what_the_unit_shows_after_the_start(self):
        ended = "❌ systemd サーバー 'alpha' は起動直後に終了しました ({})。" + logs_hint("alpha") + "\n"
        # While systemd goes on restarting it, the line says so and how to stop that.
        retrying = ("❌ systemd サーバー 'alpha' は起動直後に終了しました ({})。" + logs_hint("alpha") +
                    "systemd は再起動を試み続けています (止めるには zarv stop 'alpha')。\n")
        # (label, what show gives once started (None: the stub's running unit), failing calls, the last line)
        cases = [
            ("running", None, "", None),
            ("waiting to be restarted after exit 1",
             "ActiveState=activating\nSubState=auto-restart\nNRestarts=0\nExecMainCode=1\nExecMainStatus=1",
             "", retrying.format("終了ステータス 1、状態: activating (auto-restart)")),
            ("failed of SIGSEGV", "ActiveState=failed\nSubState=failed\nNRestarts=0\nExecMainCode=2\nExecMainStatus=11",
             "", ended.format("シグナル SIGSEGV、状態: failed (failed)")),
            ("ended with status 0", "ActiveState=inactive\nSubState=dead\nExecMainCode=1\nExecMainStatus=0",
             "", ended.format("終了ステータス 0、状態: inactive (dead)")),
            ("restarted already", "ActiveState=active\nSubState=running\nNRestarts=1\nExecMainCode=0\nExecMainStatus=0",
             "", retrying.format("状態: active (running)")),
            ("systemd can't be asked", None, "show=1",
             "❌ systemctl show に失敗しました (終了ステータス 1)。サーバーが起動したか確認できません。\n"),
        ]
        for label, started, failing, last in cases:
            for command, head, sent, verbs in (
                    ("start", SYSTEMD_STARTING, SYSTEMD_START_SENT, ["enable", "start"]),
                    ("restart", SYSTEMD_RESTARTING, SYSTEMD_RESTART_SENT, ["restart"])):
                with self.subTest(label, command=command):
                    self.box.clear_stub_calls()
                    env = {"ZARV_STUB_FAIL": failing}
                    if started is not None:
                        env["ZARV_STUB_SHOW_STARTED"] = started
                    result = self.box.zarv(command, "alpha", env=self.box.env(**env))
                    out = head.format("alpha") + "".join(f"systemctl {verb}: out\n" for verb in verbs[-1:])
                    self.assertRun(result, 0 if last is None else 1, out + (sent if last is None else last), None)
                    self.assertEqual([c[2] for c in self.box.sudo_calls()], verbs)
                    shows = [c for c in self.box.stub_calls() if c[:2] == ["systemctl", "show"]]
                    self.assertTrue(shows, "the unit was never looked at")
                    self.assertTrue(all(c[-1] == unit("alpha") for c in shows), shows)


class LaunchRecords(SandboxTest):
    """start records the direct server it launched under /run/zarv; stop,
    restart, remove and status NAME reach that process by its record while
    it is the one launched, and start launches one server however many
    starts run at once."""

    # What a start of "a" waits for while another start of it is launching.
    LOCK = name_lock("a")

    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.old = standin_record("a")
        self.new = dict(self.old, cfg=self.old["cfg"] + ".new")
        write(self.new["cfg"], "[SERVER]\nNAME=a\n")

    def start_and_register_again(self):
        self.box.write_registry(json.dumps({"a": self.old}))
        self.assertRun(self.box.zarv("start", "a"), 0, DIRECT_STARTING.format("a") + DIRECT_STARTED)
        [pid] = self.box.wait_for_process(server_argv(self.old))
        result = self.box.zarv("add", input=add_answers("a", self.new["cfg"], self.new["entry"]))
        self.assertIn(f"⚠️ 手動サーバー 'a' は以前の設定のまま実行中です (PID {pid})。"
                      "新しい設定で動かすには zarv restart 'a' を実行してください。\n", result.stdout.decode())
        return pid

    def test_a_server_registered_again_is_still_reached_by_its_name(self):
        pid = self.start_and_register_again()
        status = self.box.zarv("status", "a")
        self.assertRun(status, 0)
        self.assertIn(f"    プロセス: PID {pid}  ユーザー: root  開始時刻: ", status.stdout.decode())
        # Running under the name: no second copy.
        self.assertRun(self.box.zarv("start", "a"), 0,
                       DIRECT_STARTING.format("a") + f"⚠️ 手動サーバー 'a' はすでに起動しています (PID {pid})。\n")
        self.assertRun(self.box.zarv("stop", "a"), 0, DIRECT_STOPPING.format("a") + DIRECT_STOPPED)
        self.assertFalse(is_alive(pid))
        self.assertRun(self.box.zarv("status", "a"), 3)

    def test_restart_replaces_the_old_process_with_the_new_settings(self):
        pid = self.start_and_register_again()
        self.assertRun(self.box.zarv("restart", "a"), 0, DIRECT_RESTARTING.format("a") + DIRECT_RESTARTED)
        self.assertFalse(is_alive(pid))
        self.assertEqual(self.box.processes_running(server_argv(self.old)), [])
        self.box.wait_for_process(server_argv(self.new))

    def test_remove_stops_it_too(self):
        pid = self.start_and_register_again()
        result = self.box.zarv("remove", "a", input="y\n")
        self.assertRun(result, 0, REMOVE_QUESTION.format("a") + DIRECT_STOPPING.format("a") + "✅ 'a' の登録を削除しました。\n")
        self.assertFalse(is_alive(pid))

    def test_a_record_of_a_process_id_used_again_reaches_nothing(self):
        other = self.box.spawn(["sleep", "1000"])
        os.makedirs("/run/zarv", mode=0o700)
        with open("/run/zarv/launches.json", "w") as f:
            # The right process ID, and a start time it never had.
            json.dump({"a": {"pid": other, "start_ticks": 1, "argv": server_argv(self.old)}}, f)
        os.chmod("/run/zarv/launches.json", 0o600)
        self.box.write_registry(json.dumps({"a": self.new}))
        self.assertRun(self.box.zarv("status", "a"), 3)
        self.assertRun(self.box.zarv("stop", "a"), 0, DIRECT_STOPPING.format("a") + DIRECT_STOPPED)
        self.assertTrue(is_alive(other))

    def test_starts_released_together_launch_one_server(self):
        self.box.write_registry(json.dumps({"a": self.old}))
        os.makedirs(os.path.dirname(self.LOCK), mode=0o700)
        starts = []
        with open(self.LOCK, "w") as lock:
            os.chmod(self.LOCK, 0o600)
            fcntl.flock(lock, fcntl.LOCK_EX)
            for _ in range(10):
                starts.append(subprocess.Popen([ZARV, "start", "a"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                               env=self.box.env(), cwd=self.box.scratch))
            # Released once all ten wait for the lock.
            inode = os.fstat(lock.fileno()).st_ino
            deadline = time.monotonic() + 30
            while waiting_for_lock(inode) < len(starts):
                self.assertLess(time.monotonic(), deadline, "the starts never all waited for the lock")
                time.sleep(0.05)
            fcntl.flock(lock, fcntl.LOCK_UN)
        outputs = []
        for start in starts:
            out, err = start.communicate(timeout=60)
            self.assertEqual((start.returncode, err), (0, b""), out)
            outputs.append(out.decode())
        [pid] = self.box.wait_for_process(server_argv(self.old))
        already = DIRECT_STARTING.format("a") + f"⚠️ 手動サーバー 'a' はすでに起動しています (PID {pid})。\n"
        self.assertEqual(sorted(outputs), sorted([DIRECT_STARTING.format("a") + DIRECT_STARTED] + [already] * 9))


def waiting_for_lock(inode):
    """How many processes wait for a lock on the file with this inode, as
    /proc/locks lists them (a waiter's line holds "->")."""
    with open("/proc/locks") as f:
        return sum(1 for line in f if "->" in line and line.split()[-3].endswith(f":{inode}"))
