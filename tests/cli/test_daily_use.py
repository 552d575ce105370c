"""What a ✅ line claims holds in daily use: systemd instance names that
systemd would escape, direct servers detached from the caller, no second
copy, stops that did not stop, re-registering a running server, output that
could not be written, and numbers that keep their value."""

import datetime
import json
import os
import subprocess
import time

from fixtures import (BANNER, CONFIG_FILE, DEFAULT_ACSERVER, DIRECT_STARTED, DIRECT_STARTING, PROMPTS, RUN_MARKER,
                      add_answers, python_text, record, server_argv as launched, server_log,
                      server_record as direct_record, unit, unusable_name)
from sandbox import ZARV, SandboxTest, is_alive

DIALOGUE = BANNER + "".join(PROMPTS)


def stat_field(pid, number):
    """Field `number` (1-based, as in proc(5)) of /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        after_name = f.read().rsplit(")", 1)[1].split()
    return int(after_name[number - 3])


class InstanceNames(SandboxTest):
    # A unit name is at most 255 bytes: "assettocorsa@" + name + ".service" leaves 234.
    USABLE = ["alpha", "a-b_c.d:e@f\\g", "Z9", "x" * 234]
    UNUSABLE = ["東京", "my server", "", "a/b", "x" * 235, "ü"]

    def test_add_warns_after_the_answers_and_still_stores(self):
        for name in self.USABLE + self.UNUSABLE:
            with self.subTest(name=name[:20]):
                result = self.box.zarv("add", input=add_answers(name, "c", "e", "", "y"))
                self.assertRun(result, 0, stderr=None)
                out = result.stdout.decode()
                self.assertTrue(out.startswith(DIALOGUE), out)
                after_answers = out[len(DIALOGUE):]
                warned = after_answers.startswith(f"⚠️ {unusable_name(name)}\n")
                self.assertEqual(warned, name in self.UNUSABLE, after_answers)
                if warned:  # one line, then the template and reload lines as usual
                    self.assertTrue(after_answers.splitlines()[1].startswith(("🧩", "systemctl daemon-reload")),
                                    after_answers)
                self.assertTrue(json.loads(self.box.read_registry())[name]["use_systemd"])

    def test_a_direct_registration_is_not_warned_about(self):
        result = self.box.zarv("add", input=add_answers("東京", "c", "e", "", ""))
        self.assertRun(result, 0)
        self.assertNotIn("⚠️", result.stdout.decode())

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


class DirectServers(SandboxTest):
    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.records = {"a": direct_record("a"), "b": direct_record("b")}
        self.box.write_registry(json.dumps(self.records))

    def start(self, name, **kwargs):
        result = self.box.zarv("start", name, **kwargs)
        self.assertRun(result, 0, DIRECT_STARTING.format(name) + DIRECT_STARTED)
        [pid] = self.box.wait_for_process(launched(self.records[name]))
        return pid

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
        self.assertEqual(self.box.processes_running(launched(self.records["a"])), [pid])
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
        [second] = self.box.wait_for_process(launched(self.records["a"]))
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

    def test_a_stop_that_could_not_signal_is_a_failure(self):
        # The server belongs to another user; zarv runs as an ordinary user.
        server = self.box.spawn(["setpriv", "--reuid=1234", "--regid=1234", "--clear-groups",
                                 *launched(self.records["a"])])
        self.box.wait_for_process(launched(self.records["a"]))
        as_user = ["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", ZARV]
        result = subprocess.run([*as_user, "stop", "a"], capture_output=True, env=self.box.env(),
                                cwd="/", timeout=60)
        self.assertRun(result, 1, "🛑 手動サーバー 'a' を停止中...\n"
                                  "❌ 手動サーバー 'a' を停止できませんでした (pkill 終了ステータス 1)。\n", None)
        self.assertIn(b"Operation not permitted", result.stderr)
        self.assertTrue(is_alive(server))
        # Nothing running under that command line: both lines and exit 0, as ever.
        result = subprocess.run([*as_user, "stop", "b"], capture_output=True, env=self.box.env(),
                                cwd="/", timeout=60)
        self.assertRun(result, 0, "🛑 手動サーバー 'b' を停止中...\n✅ 手動サーバーを停止しました。\n")

    def test_pkill_failing_is_a_failure(self):
        fake = os.path.join(self.box.scratch, "fake-bin")
        os.makedirs(fake)
        for status in (2, 3):
            with self.subTest(status=status):
                with open(f"{fake}/pkill", "w") as f:
                    f.write(f"#!/bin/sh\necho 'pkill: failed' >&2\nexit {status}\n")
                os.chmod(f"{fake}/pkill", 0o755)
                result = self.box.zarv("stop", "a", env=self.box.env(PATH=fake + ":/usr/bin:/bin"))
                self.assertRun(result, 1, "🛑 手動サーバー 'a' を停止中...\n"
                                          f"❌ 手動サーバー 'a' を停止できませんでした (pkill 終了ステータス {status})。\n",
                               "pkill: failed\n")

    def test_re_registering_a_running_server_warns_that_it_keeps_the_old_settings(self):
        pids = {"a": self.start("a"),  # launched and recorded by start
                "b": self.box.spawn(launched(self.records["b"]))}  # started by hand: found by its command line only
        self.box.wait_for_process(launched(self.records["b"]))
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


class Output(SandboxTest):
    def test_output_that_cannot_be_written_is_a_failure(self):
        self.box.write_registry(json.dumps({"a": record("c", "e")}))
        for args in (["list"], [], ["--help"], ["start", "nobody"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                result = subprocess.run([ZARV, *args], stdout=full, stderr=subprocess.PIPE,
                                        env=self.box.env(), timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"zarv: error: cannot write standard output: "
                                                b"No space left on device\n")


class Numbers(SandboxTest):
    def test_integers_of_any_size_keep_their_digits(self):
        big = {"big": 123456789012345678901234567890, "below": -9223372036854775809,
               "nested": [18446744073709551616, {"x": -10 ** 40}], "float": 1.5e300}
        registry = {"alpha": dict(record("c", "e"), **big), "n": dict(record(10 ** 30, "e"))}
        self.box.write_registry(json.dumps(registry))
        self.assertRun(self.box.zarv("add", input=add_answers("beta", "c", "e")), 0)
        registry["beta"] = record("c", "e")
        self.assertEqual(self.box.read_registry().decode(), python_text(registry))
        self.assertIn("\n - n\n    CFG: 1000000000000000000000000000000\n",
                      self.box.zarv("list").stdout.decode())
        self.assertEqual(json.loads(self.box.read_registry()), registry)
        self.assertTrue(os.path.exists(CONFIG_FILE))
