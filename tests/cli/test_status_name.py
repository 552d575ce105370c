"""status NAME: one registered server's mode, paths and state, with the exit
statuses of init scripts: 0 running, 3 not running, 4 not registered."""

import calendar
import json
import os
import re
import time

from fixtures import DEFAULT_ACSERVER, record, unusable_name
from sandbox import SandboxTest

SHOW_KEYS = ("ActiveState,SubState,MainPID,StateChangeTimestamp,StateChangeTimestampMonotonic,NRestarts,"
             "ExecMainCode,ExecMainStatus,Result,UnitFileState,ControlGroup")
CFG = "/home/steam/direct/d/server_cfg.ini"
ENTRY = "/home/steam/direct/d/entry_list.ini"
COMMAND = [DEFAULT_ACSERVER, "-c", CFG, "-e", ENTRY]
DIRECT_HEAD = (f"==== 'd' ====\n    CFG: {CFG}\n    ENTRY: {ENTRY}\n    AC: {DEFAULT_ACSERVER}\n"
               "    systemd管理: いいえ\n")


def show(active, sub, pid, since, restarts, file_state, code=0, status=0, result="success", in_state=None):
    """systemctl show's lines for a unit; `in_state` is how many seconds ago
    it entered its state (CLOCK_MONOTONIC, as systemd counts), None for none."""
    monotonic = 0 if in_state is None else int((time.monotonic() - in_state) * 1e6)
    return (f"ActiveState={active}\nSubState={sub}\nMainPID={pid}\nStateChangeTimestamp={since}\n"
            f"StateChangeTimestampMonotonic={monotonic}\nNRestarts={restarts}\nExecMainCode={code}\n"
            f"ExecMainStatus={status}\nResult={result}\nUnitFileState={file_state}")


def state_lines(state, pid, since, restarts, last_exit, boot):
    return (f"    状態: {state}\n    メインPID: {pid}\n    この状態になった時刻: {since}\n"
            f"    systemd による自動再起動の回数: {restarts}\n    最後の終了: {last_exit}\n"
            f"    ブート時の自動起動: {boot}\n")


def crash_loop(name, runs, restarts):
    return (f"⚠️ '{name}' は起動と異常終了を繰り返しています (直近 {runs} 回の実行はいずれも起動から 10 秒以内に終了、"
            f"自動再起動 {restarts} 回)。原因は zarv logs '{name}' で確認できます。\n")


UNIT = "assettocorsa@alpha.service"
STARTED_ID = "39f53479d3a045ac8e11786248231fbf"
EXIT_ID = "98e322203f7a4ed290d09fe03c09fe15"
JOURNAL_CALL = ["journalctl", "--no-pager", "-q", "-o", "json", "-n", "64", "_PID=1", f"UNIT={UNIT}",
                f"MESSAGE_ID={STARTED_ID}", f"MESSAGE_ID={EXIT_ID}"]
T0 = calendar.timegm((2024, 1, 4, 10, 0, 0))  # 2024-01-04 10:00:00 UTC


def started_entry(after, boot="b1"):
    """systemd's journal entry (journalctl -o json) for the unit started
    `after` seconds after T0."""
    return json.dumps({"__REALTIME_TIMESTAMP": str(int((T0 + after) * 1e6)), "_BOOT_ID": boot, "_PID": "1",
                       "UNIT": UNIT, "MESSAGE_ID": STARTED_ID,
                       "MESSAGE": "Started Assetto Corsa Dedicated Server (alpha)."}) + "\n"


def exit_entry(after, code, status, boot="b1", kind="Main process"):
    """systemd's entry for a process of the unit that ended in a failure."""
    return json.dumps({"__REALTIME_TIMESTAMP": str(int((T0 + after) * 1e6)), "_BOOT_ID": boot, "_PID": "1",
                       "UNIT": UNIT, "MESSAGE_ID": EXIT_ID, "EXIT_CODE": code, "EXIT_STATUS": str(status),
                       "MESSAGE": f"{UNIT}: {kind} exited, code={code}, status={status}/X"}) + "\n"


def journal(*runs, boot="b1", last_start=True):
    """The entries for runs of the unit, each (seconds after T0 it started,
    seconds it lasted, EXIT_CODE, EXIT_STATUS); then, with `last_start`, the
    start of the run that goes on now, 5 seconds after the last end."""
    text = ""
    end = 0
    for start, lasted, code, status in runs:
        end = start + lasted
        text += started_entry(start, boot) + exit_entry(end, code, status, boot)
    return text + (started_entry(end + 5, boot) if last_start else "")


def at(seconds):
    """T0 plus seconds, as status shows a time of the journal in UTC."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(T0 + seconds))


class DirectStatus(SandboxTest):
    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.box.write_registry(json.dumps({"d": record(CFG, ENTRY)}))

    def shown_start(self, line):
        """The start time a process line shows, as seconds since the epoch,
        for a run of zarv in the zone JST-9 (nine hours east of UTC)."""
        match = re.search(r"開始時刻: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)$", line)
        self.assertIsNotNone(match, line)
        return calendar.timegm(time.strptime(match.group(1), "%Y-%m-%d %H:%M:%S")) - 9 * 3600

    def test_running_copies_are_listed_with_pid_user_and_local_start_time(self):
        before = time.time() - 2  # /proc gives whole seconds and clock ticks
        self.assertRun(self.box.zarv("start", "d"), 0)
        [own] = self.box.wait_for_process(COMMAND)
        # Copies of the same command line run by two other users: root trusts
        # its own launch, not another user's copy, even the executable's owner's.
        owner = self.box.spawn(["setpriv", "--reuid=1234", "--regid=1234", "--clear-groups", *COMMAND])
        other = self.box.spawn(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *COMMAND])
        deadline = time.monotonic() + 10
        while not {owner, other} <= set(self.box.processes_running(COMMAND)):
            self.assertLess(time.monotonic(), deadline, "the other copies did not start")
            time.sleep(0.05)
        after = time.time() + 1
        # Same executable, other configuration: not this registration.
        self.box.spawn([DEFAULT_ACSERVER, "-c", CFG + ".other", "-e", ENTRY])

        look_alikes = [f"⚠️ PID {pid} (ユーザー {user}) は 'd' と同じコマンドラインで動いていますが、"
                       "zarv が起動したサーバーではありません。" for pid, user in sorted({owner: "1234", other: "nobody"}.items())]
        for uid in (0, 1234):
            with self.subTest(executable_owner=uid):
                os.chown(DEFAULT_ACSERVER, uid, uid)
                result = self.box.zarv("status", "d", env=self.box.env(TZ="JST-9"))
                self.assertRun(result, 0)
                lines = result.stdout.decode().splitlines()
                self.assertEqual("\n".join(lines[:5]) + "\n", DIRECT_HEAD)
                self.assertEqual(lines[-1], "✅ 'd' は稼働中です。")
                self.assertEqual(lines[6:-1], look_alikes)
                line = lines[5]
                self.assertTrue(line.startswith(f"    プロセス: PID {own}  ユーザー: root  開始時刻: "), line)
                self.assertTrue(before <= self.shown_start(line) <= after, (line, before, after))
        # Only a look, without sudo, for a unit that a systemd registration of the name left.
        self.assertEqual(self.box.stub_calls(), 2 * [["systemctl", "show", "-p", "ActiveState,UnitFileState,ControlGroup",
                                                      "assettocorsa@d.service"]])

    def test_a_look_alike_of_another_user_is_not_the_server(self):
        self.box.spawn(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *COMMAND])
        [pid] = self.box.wait_for_process(COMMAND)
        self.assertRun(self.box.zarv("status", "d"), 3,
                       DIRECT_HEAD + f"    プロセス: なし\n⚠️ PID {pid} (ユーザー nobody) は 'd' と同じコマンドラインで"
                       "動いていますが、zarv が起動したサーバーではありません。\n⚠️ 'd' は稼働していません。\n")

    def test_not_running(self):
        self.box.spawn([DEFAULT_ACSERVER, "-c", CFG, "-e", ENTRY + ".other"])
        self.assertRun(self.box.zarv("status", "d"), 3,
                       DIRECT_HEAD + "    プロセス: なし\n⚠️ 'd' は稼働していません。\n")

    def test_unregistered_name_exits_4(self):
        for name in ["x", "", "D"]:
            with self.subTest(name=name):
                self.assertRun(self.box.zarv("status", name), 4, f"❌ '{name}' は登録されていません。\n")
        self.assertEqual(self.box.stub_calls(), [])


class SystemdStatus(SandboxTest):
    def status(self, name, **env):
        self.box.write_registry(json.dumps({name: record("/c.ini", "/e.ini", use_systemd=True)}))
        self.box.clear_stub_calls()
        return self.box.zarv("status", name, env=self.box.env(**env))

    def test_unit_states(self):
        head = ("==== 'alpha' ====\n    CFG: /home/steam/assetto_corsa/servers/alpha/cfg/server_cfg.ini\n"
                "    ENTRY: /home/steam/assetto_corsa/servers/alpha/cfg/entry_list.ini\n"
                "    AC: /home/steam/assetto_corsa/acServer\n    systemd管理: はい\n")
        day = 24 * 3600
        quick = [(i * 6, 1, "exited", 1) for i in range(7)]  # seven runs of a second, each exit 1
        # (label, systemctl show, the journal (None: not to be read), status, the lines after the head)
        cases = [
            ("active and enabled, restarted long ago",
             show("active", "running", 4321, "Thu 2024-01-04 10:00:00 JST", 2, "enabled", in_state=3 * day),
             journal((0, 3600, "killed", 9), (3605, 7200, "exited", 1)), 0,
             state_lines("active (running)", 4321, "2024-01-04 10:00:00", 2,
                         f"終了ステータス 1 ({at(10805)}、ジャーナルより)", "有効 (enabled)")
             + "✅ 'alpha' は稼働中です。\n"),
            ("reloading counts as running", show("reloading", "reload", 4321, "Thu 2024-01-04 10:00:00 UTC", 0,
                                                 "disabled"), None, 0,
             state_lines("reloading (reload)", 4321, "2024-01-04 10:00:00", 0, "なし", "無効 (disabled)")
             + "✅ 'alpha' は稼働中です。\n"),
            ("waiting for its 8th restart", show("activating", "auto-restart", 0, "Thu 2024-01-04 10:00:05 UTC", 7,
                                                 "enabled", 2, 11, "core-dump", in_state=3 * day),
             journal(*quick, last_start=False), 3,
             state_lines("activating (auto-restart)", "なし", "2024-01-04 10:00:05", 7, "シグナル SIGSEGV (core-dump)",
                         "有効 (enabled)") + crash_loop("alpha", 7, 7) + "⚠️ 'alpha' は稼働していません。\n"),
            ("up again for seconds after quick crashes",
             show("active", "running", 4321, "Thu 2024-01-04 10:00:10 UTC", 3, "enabled", in_state=5),
             journal((0, 2, "killed", 9), (7, 1, "killed", 9), (13, 3, "dumped", 6)), 0,
             state_lines("active (running)", 4321, "2024-01-04 10:00:10", 3,
                         f"シグナル SIGABRT ({at(16)}、ジャーナルより)", "有効 (enabled)")
             + crash_loop("alpha", 3, 3) + "✅ 'alpha' は稼働中です。\n"),
            # Killed by hand after 44 s and then 9 s: one short run is no loop.
            ("up again after two slow kills",
             show("active", "running", 4321, "Thu 2024-01-04 10:00:10 UTC", 2, "enabled", in_state=5),
             journal((0, 44, "killed", 9), (49, 9, "killed", 9)), 0,
             state_lines("active (running)", 4321, "2024-01-04 10:00:10", 2,
                         f"シグナル SIGKILL ({at(58)}、ジャーナルより)", "有効 (enabled)") + "✅ 'alpha' は稼働中です。\n"),
            # A run whose start is in another boot (a power cut) is of no
            # known length, and a control process's end is not the server's.
            ("short runs across a reboot",
             show("active", "running", 4321, "Thu 2024-01-04 10:00:10 UTC", 2, "enabled", in_state=5),
             started_entry(0, "b0") + exit_entry(1, "killed", 9) + journal((7, 1, "killed", 9))
             + exit_entry(14, "exited", 2, kind="Control process"), 0,
             state_lines("active (running)", 4321, "2024-01-04 10:00:10", 2,
                         f"シグナル SIGKILL ({at(8)}、ジャーナルより)", "有効 (enabled)") + "✅ 'alpha' は稼働中です。\n"),
            ("restarted, the journal holds nothing",
             show("active", "running", 4321, "Thu 2024-01-04 10:00:10 UTC", 1, "enabled", in_state=20), "", 0,
             state_lines("active (running)", 4321, "2024-01-04 10:00:10", 1, "不明", "有効 (enabled)")
             + "✅ 'alpha' は稼働中です。\n"),
            ("stopped after failing", show("failed", "failed", 0, "Fri 2024-01-05 08:00:00 UTC", 0, "enabled",
                                           1, 1, "exit-code", in_state=2 * day), "", 3,
             state_lines("failed (failed)", "なし", "2024-01-05 08:00:00", 0, "終了ステータス 1 (exit-code)",
                         "有効 (enabled)") + "⚠️ 'alpha' は稼働していません。\n"),
            ("stopped by hand seconds ago", show("inactive", "dead", 0, "Fri 2024-01-05 08:00:00 UTC", 4, "enabled",
                                                 1, 0, "success", in_state=5), journal(*quick), 3,
             state_lines("inactive (dead)", "なし", "2024-01-05 08:00:00", 4, "終了ステータス 0 (success)",
                         "有効 (enabled)") + "⚠️ 'alpha' は稼働していません。\n"),
            ("never started (the stub's default)", None, None, 3,
             state_lines("inactive (dead)", "なし", "なし", 0, "なし", "無効 (disabled)")
             + "⚠️ 'alpha' は稼働していません。\n"),
        ]
        entries = os.path.join(self.box.scratch, "journal")
        for label, shown, entries_text, status, state in cases:
            with self.subTest(label):
                env = {"TZ": "UTC", "ZARV_STUB_JOURNAL": entries}
                if shown is not None:
                    env["ZARV_STUB_SHOW"] = shown
                with open(entries, "w") as f:
                    f.write(entries_text or "")
                self.assertRun(self.status("alpha", **env), status, head + state)
                # Read without sudo, as properties and entries meant for programs.
                expected = [["systemctl", "show", "-p", SHOW_KEYS, UNIT]]
                if entries_text is not None:
                    expected.append(JOURNAL_CALL)
                self.assertEqual(self.box.stub_calls(), expected)

    def test_a_journal_that_cannot_be_read_leaves_the_last_exit_unknown(self):
        shown = show("active", "running", 4321, "Thu 2024-01-04 10:00:10 UTC", 2, "enabled", in_state=5)
        result = self.status("alpha", ZARV_STUB_SHOW=shown, ZARV_STUB_FAIL="--no-pager=1")
        self.assertRun(result, 0, stderr="journalctl: --no-pager failed (stub)\n")
        self.assertIn("    最後の終了: 不明\n", result.stdout.decode())
        self.assertNotIn("繰り返しています", result.stdout.decode())

    def test_json_tells_where_the_last_exit_comes_from(self):
        shown = show("active", "running", 4321, "Thu 2024-01-04 10:00:10 UTC", 3, "enabled", in_state=5)
        entries = os.path.join(self.box.scratch, "journal")
        with open(entries, "w") as f:
            f.write(journal((0, 2, "killed", 9), (7, 1, "killed", 9)))
        self.box.write_registry(json.dumps({"alpha": record("/c.ini", "/e.ini", use_systemd=True)}))
        result = self.box.zarv("status", "alpha", "--json",
                               env=self.box.env(TZ="UTC", ZARV_STUB_SHOW=shown, ZARV_STUB_JOURNAL=entries))
        self.assertRun(result, 0, stderr=None)
        unit = json.loads(result.stdout)["unit"]
        self.assertEqual(unit["last_exit"], {"how": "signal", "status": 9, "result": None, "source": "journal",
                                             "when": at(8)})
        self.assertEqual((unit["crash_loop"], unit["short_runs_in_a_row"]), (True, 2))

    def test_the_paths_shown_are_those_the_unit_runs(self):
        result = self.status("alpha")
        self.assertTrue(result.stdout.decode().startswith(
            "==== 'alpha' ====\n    CFG: /home/steam/assetto_corsa/servers/alpha/cfg/server_cfg.ini\n"
            "    ENTRY: /home/steam/assetto_corsa/servers/alpha/cfg/entry_list.ini\n"
            "    AC: /home/steam/assetto_corsa/acServer\n    systemd管理: はい\n"), result.stdout.decode())
        self.assertNotIn("/c.ini", result.stdout.decode())

    def test_a_failing_systemctl_show_is_an_error(self):
        result = self.status("alpha", ZARV_STUB_FAIL="show=1")
        self.assertRun(result, 1, stderr="systemctl: show failed (stub)\n")
        self.assertTrue(result.stdout.decode().endswith("❌ systemctl show に失敗しました (終了ステータス 1)。\n"),
                        result.stdout)

    def test_names_systemd_would_escape_are_not_running_without_asking_systemd(self):
        longest = "n" * (255 - len("assettocorsa@.service"))
        for name in ["東京", "my server", "a/b", "", longest + "n"]:
            with self.subTest(name=name):
                result = self.status(name)
                self.assertRun(result, 3)
                self.assertTrue(result.stdout.decode().endswith(
                    f"    systemd管理: はい\n⚠️ {unusable_name(name)}\n"), result.stdout.decode())
                self.assertEqual(self.box.stub_calls(), [])
        for name in [longest, "a-b_c.d:e@f\\g"]:
            with self.subTest(name=name):
                self.assertRun(self.status(name), 3)
                self.assertEqual(self.box.stub_calls(),
                                 [["systemctl", "show", "-p", SHOW_KEYS, f"assettocorsa@{name}.service"]])
