"""start: systemd-managed servers (stubbed systemctl) and direct servers
(real stand-ins): what is run, what a started server gets, no second copy,
where its output goes and the marker before it, and a start that did not
start. Its ✅ holds once printed: a server that ends at once is not
"started" (the stand-ins misbehave as their server_cfg.ini's [STANDIN]
section says; the stub shows the unit as ZARV_STUB_SHOW_STARTED says once it
was started). restart's start half is tried here beside start's."""

import datetime
import json
import os
import socket
import stat
import time

from fixtures import (DEFAULT_ACSERVER, DIRECT_RESTARTING, DIRECT_STARTED, DIRECT_STARTING, RUN_MARKER,
                      SYSTEMD_RESTART_SENT, SYSTEMD_RESTARTING, SYSTEMD_START_SENT, SYSTEMD_STARTING,
                      SYSTEMD_UNUSABLE_NAMES, SYSTEMD_USABLE_NAMES, DirectPair, NamedDirectServers, SystemdPair,
                      record, server_argv, server_dir, server_log, server_record, standin_record, unit, unusable_name,
                      write_text)
from sandbox import SandboxTest, add_steam_user, is_alive, wait_until_port_held


def stat_field(pid, number):
    """Field `number` (1-based, as in proc(5)) of /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        after_name = f.read().rsplit(")", 1)[1].split()
    return int(after_name[number - 3])


def ended_at_once(kind, name, how, output):
    return f"❌ {kind} '{name}' は起動直後に終了しました ({how})。{output}\n"


def logs_hint(name):
    return f"出力は zarv logs '{name}' で確認できます。"


def discarded(name):
    return f"出力は破棄されました ({server_dir(name)}/logs を作成すると残ります)。"


class SystemdManaged(SystemdPair, SandboxTest):
    def test_systemctl_runs_through_sudo_and_its_outcome_is_shown(self):
        # start enables the unit, with that call's standard output discarded,
        # then starts it. A failing call ends the command with exit 1 and
        # nothing after it runs.
        starting = SYSTEMD_STARTING.format("alpha")
        # A status of 1, which sudo also ends with when it refuses, has sudo
        # asked (without a prompt) whether it would have run the call.
        asked = ["-n", "-l", "systemctl", "enable", unit("alpha")]
        # (command, name, failing call=its status, exit status, standard output,
        #  standard error or None, what sudo was given in order)
        cases = [
            ("start", "alpha", "", 0, starting + "systemctl start: out\n" + SYSTEMD_START_SENT,
             "systemctl enable: err\nsystemctl start: err\n", [["systemctl", "enable", unit("alpha")],
                                                              ["systemctl", "start", unit("alpha")]]),
            ("start", "alpha", "enable=1", 1, starting + "❌ systemctl enable に失敗しました (終了ステータス 1)。\n",
             None, [["systemctl", "enable", unit("alpha")], asked]),
            ("start", "alpha", "start=5", 1, starting + "❌ systemctl start に失敗しました (終了ステータス 5)。\n",
             None, [["systemctl", "enable", unit("alpha")], ["systemctl", "start", unit("alpha")]]),
        ]
        for command, name, failing, status, stdout, stderr, calls in cases:
            with self.subTest(command=command, name=name, failing=failing):
                self.box.clear_stub_calls()
                result = self.box.zarv(command, name, env=self.box.env(ZARV_STUB_FAIL=failing))
                self.assertRun(result, status, stdout, stderr)
                self.assertEqual(self.box.sudo_calls(), [["sudo", *call] for call in calls])

    def test_no_sudo_is_an_unhandled_failure(self):
        result = self.box.zarv("start", "alpha", env=self.box.env_without_programs())
        self.assertFailedCleanly(result)
        self.assertEqual(result.stdout.decode(), SYSTEMD_STARTING.format("alpha"))


class Direct(NamedDirectServers, SandboxTest):
    def test_started_server_keeps_cwd_and_environment_with_output_discarded(self):
        self.write()
        pid = self.start("a")
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), self.box.scratch)
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/1"), "/dev/null")
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/2"), "/dev/null")
        with open(f"/proc/{pid}/environ", "rb") as f:
            self.assertIn(b"ZARV_STUB_LOG=" + self.box.stub_log.encode(), f.read().split(b"\0"))

    def test_start_failures_are_unhandled(self):
        self.records["gone"] = server_record("gone", "/nonexistent/acServer")
        noexec = "/home/steam/noexec"
        os.makedirs("/home/steam", exist_ok=True)
        open(noexec, "w").close()
        os.chmod(noexec, stat.S_IRUSR)
        self.records["noexec"] = server_record("noexec", noexec)
        # Executable, but no program: only exec itself can tell.
        garbage = "/home/steam/garbage"
        with open(garbage, "wb") as f:
            f.write(b"\x00\x01 not a program\n")
        os.chmod(garbage, 0o755)
        self.records["garbage"] = server_record("garbage", garbage)
        self.write({"partial": {"cfg": "c", "entry": "e"}})
        for name in ("gone", "noexec", "garbage", "partial"):
            with self.subTest(name):
                result = self.box.zarv("start", name)
                self.assertFailedCleanly(result)
                self.assertEqual(result.stdout.decode(), DIRECT_STARTING.format(name))


class DirectServers(DirectPair, SandboxTest):
    def test_a_started_server_has_a_session_of_its_own(self):
        pid = self.start("a")
        self.assertEqual(stat_field(pid, 6), pid)  # session id
        self.assertEqual(stat_field(pid, 5), pid)  # process group
        self.assertEqual(stat_field(pid, 7), 0)    # no controlling terminal

    def test_a_running_server_is_not_started_twice(self):
        pid = self.start("a")
        result = self.box.zarv("start", "a")
        self.assertRun(result, 0, f"🚀 手動サーバー 'a' を起動中...\n"
                                  f"⚠️ 手動サーバー 'a' はすでに起動しています (PID {pid})。\n")
        self.assertEqual(self.box.processes_running(server_argv(self.records["a"])), [pid])
        # Another server is not mistaken for it.
        self.start("b")

    def test_output_goes_to_the_servers_log_directory_when_there_is_one(self):
        logs = os.path.dirname(server_log("a"))
        os.makedirs(logs)
        with open(f"{logs}/server.log", "w") as f:
            f.write("earlier run\n")
        pid = self.start("a")
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/1"), f"{logs}/server.log")
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/2"), f"{logs}/server.log")
        self.box.zarv("stop", "a")
        self.assertTrue(self.box.wait_until_gone(pid))
        with open(f"{logs}/server.log") as f:
            text = f.read()
        self.assertTrue(text.startswith("earlier run\n==== zarv "), text)
        self.assertTrue(text.split("\n")[2].startswith("standin started: -c "), text)
        self.assertTrue(text.endswith("standin stopping\n"), text)
        # Without the directory, output is discarded as before.
        pid = self.start("b")
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/1"), "/dev/null")

    def read_log(self, name):
        with open(server_log(name)) as f:
            return f.read().splitlines()

    def wait_for_ticks(self, name, count):
        """Waits until the server has logged its first tick `count` times."""
        deadline = time.monotonic() + 30  # a ceiling against hangs only
        while self.read_log(name).count("standin tick 1") < count:
            self.assertLess(time.monotonic(), deadline, self.read_log(name))
            time.sleep(0.05)

    def test_each_start_marks_where_its_output_begins(self):
        # start, then restart: a marker before each run's lines, with its
        # server's pid and the local time (of TZ, nine hours east of UTC).
        os.makedirs(os.path.dirname(server_log("a")))
        env = self.box.env(TZ="JST-9")
        before = int(time.time())
        first = self.start("a", env=env)
        self.wait_for_ticks("a", 1)
        self.assertRun(self.box.zarv("restart", "a", env=env), 0,
                       "🔄 手動サーバー 'a' を再起動中...\n✅ 手動サーバーを再起動しました。\n")
        self.assertTrue(self.box.wait_until_gone(first))
        [second] = self.box.wait_for_process(server_argv(self.records["a"]))
        self.wait_for_ticks("a", 2)
        self.box.zarv("stop", "a")
        self.assertTrue(self.box.wait_until_gone(second))
        after = time.time()

        lines = self.read_log("a")
        marks = [number for number, line in enumerate(lines) if RUN_MARKER.fullmatch(line)]
        self.assertEqual(len(marks), 2, lines)
        self.assertEqual(marks[0], 0, lines)
        for mark, end, pid in ((marks[0], marks[1], first), (marks[1], len(lines), second)):
            found = RUN_MARKER.fullmatch(lines[mark])
            self.assertEqual(int(found.group(2)), pid)
            at = datetime.datetime.strptime(found.group(1), "%Y-%m-%d %H:%M:%S")
            at = at.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=9))).timestamp()
            self.assertTrue(before <= at <= after, (found.group(1), before, after))
            run = lines[mark + 1:end]
            self.assertEqual(run[0], f"standin started: -c {self.records['a']['cfg']} -e {self.records['a']['entry']}")
            self.assertEqual(run[-1], "standin stopping")
            self.assertTrue(all(line.startswith("standin tick ") for line in run[1:-1]), run)

    def test_a_start_that_fails_leaves_no_marker(self):
        os.makedirs(os.path.dirname(server_log("a")))
        with open(server_log("a"), "w") as f:
            f.write("earlier run\n")
        os.chmod(DEFAULT_ACSERVER, 0o644)
        self.assertFailedCleanly(self.box.zarv("start", "a"))
        os.unlink(DEFAULT_ACSERVER)
        self.assertFailedCleanly(self.box.zarv("start", "a"))
        self.assertEqual(self.read_log("a"), ["earlier run"])


class InstanceNames(SandboxTest):
    USABLE = SYSTEMD_USABLE_NAMES
    UNUSABLE = SYSTEMD_UNUSABLE_NAMES

    def test_start_refuses_a_name_systemd_would_escape(self):
        self.box.write_registry(json.dumps({n: record("c", "e", use_systemd=True)
                                            for n in self.USABLE + self.UNUSABLE}))
        for name in self.UNUSABLE:
            with self.subTest(name=name[:20]):
                self.box.clear_stub_calls()
                result = self.box.zarv("start", "--", name)
                self.assertRun(result, 1, stderr=b"")
                self.assertEqual(result.stdout.decode(), f"❌ {unusable_name(name)}\n")
                self.assertEqual(self.box.stub_calls(), [])
        for name in self.USABLE:
            with self.subTest(name=name[:20]):
                self.box.clear_stub_calls()
                self.assertRun(self.box.zarv("start", name), 0, stderr=None)
                self.assertEqual([c[2:] for c in self.box.sudo_calls()],
                                 [["enable", unit(name)], ["start", unit(name)]])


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


class TakenPorts(SandboxTest):
    """start and restart look at the cfg's ports first: one that a process
    other than the server holds (another program, another registration's
    server, what a mode switch left under the name) is named, and nothing
    is started or stopped."""

    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.records = {}
        for name, ports in (("alpha", (9600, 9601, 8081)), ("beta", (9700, 9601, 8091))):
            rec = server_record(name)
            write_text(rec["cfg"], f"[SERVER]\nNAME={name}\nUDP_PORT={ports[0]}\nTCP_PORT={ports[1]}\n"
                                   f"HTTP_PORT={ports[2]}\n")
            write_text(rec["entry"], "[CAR_0]\n")
            self.records[name] = rec
        self.box.write_registry(json.dumps(self.records))

    def test_a_port_another_process_holds_starts_nothing(self):
        holder = socket.socket()
        holder.bind(("0.0.0.0", 8081))
        holder.listen()
        self.addCleanup(holder.close)
        with open("/proc/self/comm") as f:
            me = f"PID {os.getpid()} ({f.read().strip()})"
        self.assertRun(self.box.zarv("start", "alpha"), 1, DIRECT_STARTING.format("alpha") +
                       f"❌ ポート TCP 8081 (HTTP_PORT) は {me} が使っています。起動していません。\n")
        self.assertEqual(self.box.processes_running(server_argv(self.records["alpha"])), [])

    def test_another_registrations_server_is_named_and_the_running_server_is_left_running(self):
        self.assertRun(self.box.zarv("start", "beta"), 0)
        [beta] = self.box.wait_for_process(server_argv(self.records["beta"]))
        self.assertTrue(wait_until_port_held("TCP", 9601))
        taken = f"❌ ポート TCP 9601 (TCP_PORT) は 'beta' の PID {beta} (acServer) が使っています。"
        self.assertRun(self.box.zarv("start", "alpha"), 1, DIRECT_STARTING.format("alpha") + taken + "起動していません。\n")
        # beta's own ports are its own: its restart goes ahead; alpha's
        # restart stops nothing of beta's and starts nothing.
        self.assertRun(self.box.zarv("restart", "beta"), 0)
        [beta] = self.box.wait_for_process(server_argv(self.records["beta"]))
        self.assertTrue(wait_until_port_held("TCP", 9601))
        taken = f"❌ ポート TCP 9601 (TCP_PORT) は 'beta' の PID {beta} (acServer) が使っています。"
        self.assertRun(self.box.zarv("restart", "alpha"), 1, DIRECT_RESTARTING.format("alpha") + taken +
                       "再起動していません。\n")
        self.assertTrue(is_alive(beta))

    def test_what_a_mode_switch_left_is_named_with_how_to_stop_it(self):
        self.assertRun(self.box.zarv("start", "alpha"), 0)
        [old] = self.box.wait_for_process(server_argv(self.records["alpha"]))
        self.assertTrue(wait_until_port_held("TCP", 8081))
        # Registered again for systemd, the fixed cfg asking for the same ports.
        self.box.write_registry(json.dumps({"alpha": server_record("alpha", use_systemd=True)}))
        add_steam_user()
        result = self.box.zarv("start", "alpha")
        self.assertRun(result, 1, SYSTEMD_STARTING.format("alpha") +
                       f"❌ ポート UDP 9600 (UDP_PORT) は以前の登録のサーバー PID {old} (acServer) が使っています。"
                       "zarv stop 'alpha' で以前の登録のサーバーを停止できます。起動していません。\n")
        self.assertEqual(self.box.sudo_calls(), [])
        # restart ends it first.
        self.assertRun(self.box.zarv("restart", "alpha"), 0, stderr=None)
        self.assertTrue(self.box.wait_until_gone(old))
