"""start and stop, for systemd-managed servers (stubbed systemctl) and for
direct servers (real processes, real pkill)."""

import json
import os
import stat

from fixtures import (DEFAULT_ACSERVER, DIRECT_STARTED, DIRECT_STARTING, DIRECT_STOPPED, DIRECT_STOPPING,
                      SYSTEMD_START_SENT, SYSTEMD_STARTING, SYSTEMD_STOP_SENT, SYSTEMD_STOPPING,
                      record, server_argv, server_record, unit)
from sandbox import STANDIN, SandboxTest, is_alive


class SystemdManaged(SandboxTest):
    def setUp(self):
        super().setUp()
        self.box.write_registry(json.dumps({"alpha": record("c", "e", use_systemd=True),
                                            "b c": record("c", "e", use_systemd="yes")}))

    def test_systemctl_runs_through_sudo_and_its_outcome_is_shown(self):
        # start enables the unit, with that call's standard output discarded,
        # then starts it; stop only stops. A failing call ends the command with
        # exit 1 and nothing after it runs.
        starting, stopping = SYSTEMD_STARTING.format("alpha"), SYSTEMD_STOPPING.format("alpha")
        # (command, name, failing call=its status, exit status, standard output,
        #  standard error or None, the systemctl verbs run in order)
        cases = [
            ("start", "alpha", "", 0, starting + "systemctl start: out\n" + SYSTEMD_START_SENT,
             "systemctl enable: err\nsystemctl start: err\n", ["enable", "start"]),
            ("stop", "b c", "", 0, SYSTEMD_STOPPING.format("b c") + "systemctl stop: out\n" + SYSTEMD_STOP_SENT,
             "systemctl stop: err\n", ["stop"]),
            ("start", "alpha", "enable=1", 1, starting + "❌ systemctl enable に失敗しました (終了ステータス 1)。\n",
             None, ["enable"]),
            ("start", "alpha", "start=5", 1, starting + "❌ systemctl start に失敗しました (終了ステータス 5)。\n",
             None, ["enable", "start"]),
            ("stop", "alpha", "stop=1", 1, stopping + "❌ systemctl stop に失敗しました (終了ステータス 1)。\n",
             None, ["stop"]),
        ]
        for command, name, failing, status, stdout, stderr, verbs in cases:
            with self.subTest(command=command, name=name, failing=failing):
                self.box.clear_stub_calls()
                result = self.box.zarv(command, name, env=self.box.env(ZARV_STUB_FAIL=failing))
                self.assertRun(result, status, stdout, stderr)
                self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", verb, unit(name)] for verb in verbs])

    def test_no_sudo_is_an_unhandled_failure(self):
        result = self.box.zarv("start", "alpha", env=self.box.env_without_programs())
        self.assertFailedCleanly(result)
        self.assertEqual(result.stdout.decode(), SYSTEMD_STARTING.format("alpha"))


class Direct(SandboxTest):
    """Real stand-in servers; every process here ends with the test's PID namespace."""

    NAMES = ["a", "ab", ".*", "-x", "[", "my server"]

    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.records = {name: server_record(name) for name in self.NAMES}

    def write(self, extra=None):
        self.box.write_registry(json.dumps(dict(self.records, **(extra or {}))))

    def start(self, name):
        result = self.box.zarv("start", "--", name)
        self.assertRun(result, 0, DIRECT_STARTING.format(name) + DIRECT_STARTED)
        [pid] = self.box.wait_for_process(server_argv(self.records[name]))
        return pid

    def stop(self, name):
        result = self.box.zarv("stop", "--", name)
        self.assertRun(result, 0, DIRECT_STOPPING.format(name) + DIRECT_STOPPED)

    def test_stop_ends_exactly_the_named_server(self):
        self.write()
        # As systemd would run a managed server of the same name: never a direct stop's business.
        managed = self.box.spawn(server_argv(server_record("managed")))
        pids = {name: self.start(name) for name in self.NAMES}
        for victim in self.NAMES:
            with self.subTest(victim=victim):
                self.stop(victim)
                self.assertTrue(self.box.wait_until_gone(pids[victim]), f"{victim!r} still runs")
                for name, pid in pids.items():
                    if name != victim and self.NAMES.index(name) > self.NAMES.index(victim):
                        self.assertTrue(is_alive(pid), f"stopping {victim!r} ended {name!r}")
                self.assertTrue(is_alive(managed))

    def test_started_server_keeps_cwd_and_environment_with_output_discarded(self):
        self.write()
        pid = self.start("a")
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), self.box.scratch)
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/1"), "/dev/null")
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/2"), "/dev/null")
        with open(f"/proc/{pid}/environ", "rb") as f:
            self.assertIn(b"ZARV_STUB_LOG=" + self.box.stub_log.encode(), f.read().split(b"\0"))

    def test_a_script_executable_is_stopped_too(self):
        # The stand-in as the script's interpreter: like any script, its
        # command line begins with the interpreter, and nothing forks.
        script = "/home/steam/bin/acServer.sh"
        os.makedirs(os.path.dirname(script))
        with open(script, "w") as f:
            f.write(f"#!{STANDIN}\n")
        os.chmod(script, 0o755)
        self.records["s"] = server_record("s", script)
        self.write()
        self.box.zarv("start", "s")
        [pid] = self.box.wait_for_process([STANDIN, script] + server_argv(self.records["s"])[1:])
        self.stop("s")
        self.assertTrue(self.box.wait_until_gone(pid))

    def test_stopping_a_server_that_is_not_running(self):
        self.write()
        self.stop("a")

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

    def test_no_pkill_is_a_failure_not_a_success(self):
        self.write()
        result = self.box.zarv("stop", "a", env={"PATH": self.box.scratch})
        self.assertFailedCleanly(result)
        self.assertEqual(result.stdout.decode(), DIRECT_STOPPING.format("a"))
