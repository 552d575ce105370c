"""stop: systemd-managed servers (stubbed systemctl) and direct servers (real
stand-ins, signalled through process descriptors): exactly the named server
ends, whatever the names and the locale, a stop that could not signal is a
failure, and the wait of up to 10 seconds for the server to end, in stop and
in the stop inside remove and restart."""

import json
import os
import subprocess
import time

from fixtures import (DEFAULT_ACSERVER, DIRECT_STARTED, DIRECT_STARTING, DIRECT_STOPPED, DIRECT_STOPPING,
                      REMOVE_QUESTION, SYSTEMD_STOP_SENT, SYSTEMD_STOPPING, DirectPair, NamedDirectServers,
                      SystemdPair, python_text, server_argv, server_record, standin_record, unit)
from sandbox import STANDIN, ZARV, SandboxTest, is_alive


def not_ended(name, pid, after=""):
    return f"❌ 手動サーバー '{name}' が 10 秒以内に終了しませんでした (PID {pid})。{after}\n"


class SystemdManaged(SystemdPair, SandboxTest):
    def test_systemctl_runs_through_sudo_and_its_outcome_is_shown(self):
        # stop only stops (start, which enables first, is in test_start.py). A
        # failing call ends the command with exit 1.
        stopping = SYSTEMD_STOPPING.format("alpha")
        # (command, name, failing call=its status, exit status, standard output,
        #  standard error or None, what sudo was given in order: a status of
        #  1, sudo's own for a refusal, has it asked whether it would run it)
        cases = [
            ("stop", "b c", "", 0, SYSTEMD_STOPPING.format("b c") + "systemctl stop: out\n" + SYSTEMD_STOP_SENT,
             "systemctl stop: err\n", [["systemctl", "stop", unit("b c")]]),
            ("stop", "alpha", "stop=1", 1, stopping + "❌ systemctl stop に失敗しました (終了ステータス 1)。\n",
             None, [["systemctl", "stop", unit("alpha")], ["-n", "-l", "systemctl", "stop", unit("alpha")]]),
        ]
        for command, name, failing, status, stdout, stderr, calls in cases:
            with self.subTest(command=command, name=name, failing=failing):
                self.box.clear_stub_calls()
                result = self.box.zarv(command, name, env=self.box.env(ZARV_STUB_FAIL=failing))
                self.assertRun(result, status, stdout, stderr)
                self.assertEqual(self.box.sudo_calls(), [["sudo", *call] for call in calls])


class Direct(NamedDirectServers, SandboxTest):
    def test_stop_ends_exactly_the_named_server(self):
        self.write()
        # As systemd would run a managed server of the same name: never a direct stop's business.
        managed = self.box.spawn(server_argv(server_record("managed")))
        # In the C locale, every non-ASCII byte of a command line is
        # unprintable: a name of as many bytes looks the same there.
        for locale in ({"LANG": "C.UTF-8"}, {"LANG": "C", "LC_ALL": "C"}):
            pids = {name: self.start(name) for name in self.NAMES}
            for victim in self.NAMES:
                with self.subTest(victim=victim, locale=locale):
                    self.stop(victim, env=self.box.env(**locale))
                    self.assertTrue(self.box.wait_until_gone(pids[victim]), f"{victim!r} still runs")
                    for name, pid in pids.items():
                        if name != victim and self.NAMES.index(name) > self.NAMES.index(victim):
                            self.assertTrue(is_alive(pid), f"stopping {victim!r} ended {name!r}")
                    self.assertTrue(is_alive(managed))

    def test_a_script_executable_is_stopped_too(self):
        # The stand-in as the script's interpreter: like any script, its
        # command line begins with the interpreter, and nothing forks. Root
        # starts the script by its descriptor, which the interpreter gets.
        script = "/home/steam/bin/acServer.sh"
        os.makedirs(os.path.dirname(script))
        with open(script, "w") as f:
            f.write(f"#!{STANDIN}\n")
        os.chmod(script, 0o755)
        self.records["s"] = server_record("s", script)
        self.write()
        self.box.zarv("start", "s")
        [pid] = self.box.wait_for_process([STANDIN] + server_argv(self.records["s"])[1:], script=True)
        self.stop("s")
        self.assertTrue(self.box.wait_until_gone(pid))

    def test_stopping_a_server_that_is_not_running(self):
        self.write()
        self.stop("a")


class DirectServers(DirectPair, SandboxTest):
    def test_a_stop_that_could_not_signal_is_a_failure(self):
        # root's server, which an ordinary user's zarv counts as the server
        # and may not signal.
        server = self.box.spawn(server_argv(self.records["a"]))
        self.box.wait_for_process(server_argv(self.records["a"]))
        as_user = ["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", ZARV]
        result = subprocess.run([*as_user, "stop", "a"], capture_output=True, env=self.box.env(),
                                cwd="/", timeout=60)
        self.assertRun(result, 1, "🛑 手動サーバー 'a' を停止中...\n"
                                  f"❌ 手動サーバー 'a' (PID {server}) を停止できませんでした (Operation not permitted)。\n")
        self.assertTrue(is_alive(server))
        # Another user's copy is no server of this registration: it is left alone.
        copy = self.box.spawn(["setpriv", "--reuid=1234", "--regid=1234", "--clear-groups",
                               *server_argv(self.records["b"])])
        self.box.wait_for_process(server_argv(self.records["b"]))
        result = subprocess.run([*as_user, "stop", "b"], capture_output=True, env=self.box.env(),
                                cwd="/", timeout=60)
        self.assertRun(result, 0, "🛑 手動サーバー 'b' を停止中...\n✅ 手動サーバーを停止しました。\n")
        self.assertTrue(is_alive(copy))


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

    def test_a_server_that_does_not_end_is_not_started_again(self):
        stubborn = "/home/steam/stubborn"
        with open(stubborn, "w") as f:
            f.write("#!/usr/bin/python3\nimport signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                    "open('/home/steam/ready', 'w').close()\ntime.sleep(1000)\n")
        os.chmod(stubborn, 0o755)
        rec = server_record("s", stubborn)
        self.box.write_registry(json.dumps({"s": rec}))
        self.box.zarv("start", "s")
        [pid] = self.box.wait_for_process(["/usr/bin/python3", *server_argv(rec)[1:]], script=True)
        while not os.path.exists("/home/steam/ready"):  # SIGTERM is ignored from then on
            time.sleep(0.05)
        result = self.box.zarv("restart", "s")
        self.assertRun(result, 1, "🔄 手動サーバー 's' を再起動中...\n"
                                  f"❌ 手動サーバー 's' が 10 秒以内に終了しませんでした (PID {pid})。新しく起動していません。\n")
        self.assertTrue(is_alive(pid))
        self.assertEqual(self.box.processes_running(["/usr/bin/python3", *server_argv(rec)[1:]], script=True), [pid])
