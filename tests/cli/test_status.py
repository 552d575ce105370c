"""status: the running servers of both modes (no name); one registered
server's state, its processes, its unit and the ports its cfg asks for
(status NAME); and one aligned line per registered server with mode, state,
boot-time start, PIDs and ports with who holds them (status --all); each
with its JSON form. --prometheus is in test_status_metrics.py."""

import calendar
import json
import os
import re
import socket
import subprocess
import time
import unicodedata

from fixtures import (DEFAULT_ACSERVER, GAME_DIR, record, server_argv, server_dir, server_record, unit, unusable_name,
                      write_game_config)
from sandbox import ZARV, SandboxTest, add_steam_user, wait_until_port_held


# status without a name: what runs, whatever the registry holds.
class Status(SandboxTest):
    def test_nothing_running_shows_the_two_headings_only(self):
        self.box.write_registry("not even JSON")  # status never reads the registry
        result = self.box.zarv("status", env=self.box.env(ZARV_STUB_NO_UNITS="1"))
        self.assertRun(result, 0, "==== systemd サーバー ====\n\n==== 手動サーバー ====\n")
        self.assertEqual(self.box.stub_calls(), [["systemctl", "list-units", "--type=service"]])

    def test_shows_template_instances_and_server_processes(self):
        self.box.install_standin(DEFAULT_ACSERVER)
        self.box.write_registry(json.dumps({"d": record("/c.ini", "/e.ini")}))
        self.assertRun(self.box.zarv("start", "d"), 0)
        self.box.wait_for_process(server_argv(record("/c.ini", "/e.ini")))
        lines = self.box.zarv("status").stdout.decode().splitlines()
        self.assertEqual(lines[0], "==== systemd サーバー ====")
        self.assertIn(unit("stub"), lines[1])
        self.assertEqual(lines[2:4], ["", "==== 手動サーバー ===="])
        self.assertEqual(len(lines), 5, lines)
        self.assertTrue(lines[4].endswith(f"{DEFAULT_ACSERVER} -c /c.ini -e /e.ini"), lines)


# status NAME: mode, paths and state, with the exit statuses of init scripts:
# 0 running, 3 not running, 4 not registered.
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
                         "有効 (enabled)") + "⚠️ systemd は 'alpha' の起動をあきらめました (結果: exit-code、自動再起動 0 回)。"
             "原因を直してから zarv start 'alpha' で起動し直せます。\n⚠️ 'alpha' は稼働していません。\n"),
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


# status --all, built from the registry in registry order, and status NAME
# on the same fleet.
HEADER = ["名前", "モード", "状態", "自動起動", "PID", "ポート"]
RUNNING_ENABLED = "ActiveState=active\nSubState=running\nMainPID=4242\nUnitFileState=enabled"
CRASH_LOOP = "ActiveState=activating\nSubState=auto-restart\nMainPID=0\nUnitFileState=disabled"


def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def columns(line, starts):
    """The cells of a table line, cut at the display columns `starts`."""
    cells, column, current = [], 0, ""
    for c in line:
        if len(cells) + 1 < len(starts) and column >= starts[len(cells) + 1]:
            cells.append(current.strip())
            current = ""
        current += c
        column += width(c)
    cells.append(current.strip())
    return cells


def write_cfg(path, udp, tcp, http):
    """A complete game configuration asking for these ports: the cfg at
    `path`, entry_list.ini beside it, the content in the game directory."""
    write_game_config(path, os.path.join(os.path.dirname(path), "entry_list.ini"), GAME_DIR, ports=(udp, tcp, http))


class Fleet(SandboxTest):
    """Direct servers running and stopped, one with a port another program
    holds, systemd-managed ones in several states, a broken record."""

    def setUp(self):
        super().setUp()
        add_steam_user()  # a systemd-managed server's cfg is read as steam
        self.box.install_standin(DEFAULT_ACSERVER)
        write_cfg("/home/fleet/suzuka/server_cfg.ini", 9600, 9601, 8081)
        write_cfg("/home/fleet/fuji/server_cfg.ini", 9700, 9701, 8091)
        # The systemd server's cfg is the template's fixed one.
        write_cfg(f"{server_dir('alpha')}/cfg/server_cfg.ini", 9800, 9801, 8101)
        self.registry = {
            "鈴鹿サーバー": record("/home/fleet/suzuka/server_cfg.ini", "/home/fleet/suzuka/entry_list.ini"),
            "fuji": record("/home/fleet/fuji/server_cfg.ini", "/home/fleet/fuji/entry_list.ini"),
            "alpha": record("x", "y", use_systemd=True),
            "bad": 42,
            "東 京": record("x", "y", use_systemd=True),
            "loop": record("x", "y", use_systemd=True),
        }
        self.box.write_registry(json.dumps(self.registry))
        self.env = self.box.env(ZARV_STUB_SHOW_1=RUNNING_ENABLED, ZARV_STUB_SHOW_2=CRASH_LOOP)
        self.assertRun(self.box.zarv("start", "鈴鹿サーバー"), 0)
        # The next test's start would take this server, restarted or not, for its own.
        self.addCleanup(self.box.zarv, "stop", "鈴鹿サーバー")
        self.server_pid = self.box.wait_for_process(
            [DEFAULT_ACSERVER, "-c", "/home/fleet/suzuka/server_cfg.ini", "-e", "/home/fleet/suzuka/entry_list.ini"])[0]
        self.assertTrue(wait_until_port_held("UDP", 9600))
        # Another program holds fuji's TCP port while fuji is stopped.
        self.holder = socket.socket()
        self.holder.bind(("0.0.0.0", 9701))
        self.holder.listen()
        self.addCleanup(self.holder.close)


class Overview(Fleet):

    def test_one_aligned_line_per_registered_server(self):
        result = self.box.zarv("status", "--all", env=self.env)
        self.assertRun(result, 0)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1 + len(self.registry), lines)
        header = lines[0]
        starts = []
        for word in HEADER:
            position = header.index(word)
            starts.append(width(header[:position]))
        rows = {columns(line, starts)[0]: columns(line, starts) for line in lines[1:]}
        self.assertEqual([columns(line, starts)[0] for line in lines[1:]], list(self.registry))
        own = str(os.getpid())
        self.assertEqual(rows["鈴鹿サーバー"], ["鈴鹿サーバー", "手動", "稼働中", "-", str(self.server_pid),
                                          "UDP 9600 待受, TCP 9601 待受, TCP 8081 待受"])
        self.assertEqual(rows["fuji"], ["fuji", "手動", "停止", "-", "-",
                                        f"UDP 9700 なし, TCP 9701 他 PID {own}, TCP 8091 なし"])
        self.assertEqual(rows["alpha"], ["alpha", "systemd", "稼働中", "有効", "4242",
                                         "UDP 9800 なし, TCP 9801 なし, TCP 8101 なし"])
        self.assertEqual(rows["bad"][2], "登録内容が壊れています")
        self.assertEqual(rows["東 京"][1:3], ["systemd", "名前を使えません"])
        self.assertEqual(rows["loop"][2:4], ["再起動待ち", "無効"])
        # One systemctl call for every unit, no sudo: the systemd-managed
        # servers', then that of a direct name systemd takes, which an
        # earlier systemd registration may have left.
        shows = [call for call in self.box.stub_calls() if call[:2] == ["systemctl", "show"]]
        self.assertEqual([call[4:] for call in shows],
                         [["assettocorsa@alpha.service", "assettocorsa@loop.service", "assettocorsa@fuji.service"]])
        self.assertEqual(self.box.sudo_calls(), [])

    def test_json_form(self):
        for args in (["status", "--all", "--json"], ["status", "--json"]):
            with self.subTest(args=args):
                result = self.box.zarv(*args, env=self.env)
                self.assertRun(result, 0)
                document = json.loads(result.stdout)
                servers = document["servers"]
                self.assertEqual([s["name"] for s in servers], list(self.registry))
                for server in servers:
                    self.assertEqual(set(server), {"name", "mode", "state", "result", "enabled", "pids", "ports",
                                                   "held_ports", "cfg_differs", "leftover", "schedules"})
                by_name = {s["name"]: s for s in servers}
                self.assertEqual(by_name["鈴鹿サーバー"]["pids"], [self.server_pid])
                self.assertEqual([(p["key"], p["protocol"], p["port"], p["held"], p["held_by"])
                                  for p in by_name["fuji"]["ports"]],
                                 [("UDP_PORT", "UDP", 9700, False, "none"), ("TCP_PORT", "TCP", 9701, True, "other"),
                                  ("HTTP_PORT", "TCP", 8091, False, "none")])
                self.assertEqual(by_name["fuji"]["ports"][1]["other_processes"][0]["pid"], os.getpid())
                self.assertEqual((by_name["alpha"]["state"], by_name["alpha"]["enabled"]), ("running", True))
                self.assertEqual((by_name["bad"]["state"], by_name["bad"]["ports"]), ("broken-record", None))
                self.assertEqual(by_name["東 京"]["state"], "unusable-name")
                self.assertEqual(by_name["loop"]["state"], "auto-restart")

    def test_systemd_that_cannot_answer_leaves_the_rest_listed(self):
        result = self.box.zarv("status", "--all", env=self.box.env(ZARV_STUB_SHOW_STATUS="1"))
        self.assertRun(result, 0)
        text = result.stdout.decode()
        self.assertIn("稼働中", text)  # the direct server
        self.assertTrue(text.endswith("⚠️ systemctl show に失敗したため、systemd 管理サーバーの状態は不明です。\n"), text)

    def test_an_empty_registry(self):
        self.box.write_registry("{}")
        self.assertRun(self.box.zarv("status", "--all"), 0, "（登録済みサーバーはありません）\n")
        self.assertRun(self.box.zarv("status", "--all", "--json"), 0, '{"servers":[]}\n')


STATUS_KEYS = {"name", "registered", "cfg", "entry", "acServer", "systemd_managed", "mode", "usable_name", "state",
               "running", "unit", "pids", "processes", "look_alikes", "ports", "held_ports", "cfg_differs", "leftover",
               "schedules", "missing"}
UNIT_KEYS = {"name", "runs", "active_state", "sub_state", "main_pid", "state_since", "automatic_restarts",
             "last_exit", "unit_file_state", "enabled", "crash_loop", "short_runs_in_a_row", "failed"}


class OneServer(Fleet):
    """status NAME: the same ports, one line each, and its JSON form."""

    def test_port_lines(self):
        result = self.box.zarv("status", "鈴鹿サーバー")
        self.assertRun(result, 0)
        self.assertIn("    ポート UDP_PORT (UDP 9600): 待ち受け中 (このサーバー)\n"
                      "    ポート TCP_PORT (TCP 9601): 待ち受け中 (このサーバー)\n"
                      "    ポート HTTP_PORT (TCP 8081): 待ち受け中 (このサーバー)\n"
                      "✅ '鈴鹿サーバー' は稼働中です。\n", result.stdout.decode())
        with open("/proc/self/comm") as f:
            me = f"PID {os.getpid()} ({f.read().strip()})"
        result = self.box.zarv("status", "fuji")
        self.assertRun(result, 3)
        self.assertIn("    ポート UDP_PORT (UDP 9700): 待ち受けていません\n"
                      f"    ポート TCP_PORT (TCP 9701): ほかのプロセスが使用中 ({me})\n", result.stdout.decode())

    def test_json_form(self):
        result = self.box.zarv("status", "fuji", "--json")
        self.assertRun(result, 3)
        fuji = json.loads(result.stdout)
        self.assertEqual(set(fuji), STATUS_KEYS)
        self.assertEqual((fuji["mode"], fuji["running"], fuji["unit"], fuji["processes"]), ("direct", False, None, []))
        self.assertEqual([p["held_by"] for p in fuji["ports"]], ["none", "other", "none"])

        result = self.box.zarv("status", "鈴鹿サーバー", "--json")
        self.assertRun(result, 0)
        suzuka = json.loads(result.stdout)
        self.assertEqual([p["pid"] for p in suzuka["processes"]], [self.server_pid])
        self.assertEqual(set(suzuka["processes"][0]), {"pid", "uid", "user", "started", "started_epoch"})

        result = self.box.zarv("status", "alpha", "--json", env=self.env)
        self.assertRun(result, 0)
        alpha = json.loads(result.stdout)
        self.assertEqual(set(alpha["unit"]), UNIT_KEYS)
        self.assertEqual((alpha["unit"]["main_pid"], alpha["unit"]["enabled"], alpha["running"]), (4242, True, True))
        self.assertEqual(alpha["unit"]["runs"]["cfg"], f"{server_dir('alpha')}/cfg/server_cfg.ini")

        self.assertRun(self.box.zarv("status", "nobody", "--json"), 4, '{"name":"nobody","registered":false}\n')


class WhatRuns(Fleet):
    """The ports the server's processes hold, whatever its cfg says now, and
    a port that another registered server holds, named by its registration."""

    SUZUKA_CFG = "/home/fleet/suzuka/server_cfg.ini"

    def test_a_cfg_edited_while_the_server_runs(self):
        write_cfg(self.SUZUKA_CFG, 9610, 9611, 8082)
        result = self.box.zarv("status", "鈴鹿サーバー")
        self.assertRun(result, 0)
        self.assertTrue(result.stdout.decode().endswith(
            "    ポート UDP_PORT (UDP 9610): 待ち受けていません\n"
            "    ポート TCP_PORT (TCP 9611): 待ち受けていません\n"
            "    ポート HTTP_PORT (TCP 8082): 待ち受けていません\n"
            "    ポート (cfg にない) UDP 9600: 待ち受け中 (このサーバー)\n"
            "    ポート (cfg にない) TCP 8081: 待ち受け中 (このサーバー)\n"
            "    ポート (cfg にない) TCP 9601: 待ち受け中 (このサーバー)\n"
            f"⚠️ {self.SUZUKA_CFG} のポートは稼働中のサーバーが使っているものと異なります。"
            "再起動すると反映されます (zarv restart '鈴鹿サーバー')。\n"
            "✅ '鈴鹿サーバー' は稼働中です。\n"), result.stdout.decode())

        result = self.box.zarv("status", "--all", env=self.env)
        self.assertRun(result, 0)
        lines = result.stdout.decode().splitlines()
        [row] = [line for line in lines if line.startswith("鈴鹿サーバー")]
        self.assertTrue(row.endswith("UDP 9610 なし, TCP 9611 なし, TCP 8082 なし, UDP 9600 待受, TCP 8081 待受, "
                                     "TCP 9601 待受"), row)
        self.assertIn(f"⚠️ '鈴鹿サーバー': {self.SUZUKA_CFG} のポートは稼働中のサーバーが使っているものと異なります。"
                      "再起動すると反映されます。", lines)

        result = self.box.zarv("status", "鈴鹿サーバー", "--json")
        document = json.loads(result.stdout)
        self.assertTrue(document["cfg_differs"])
        self.assertEqual(document["held_ports"], [{"protocol": "UDP", "port": 9600, "in_cfg": False},
                                                  {"protocol": "TCP", "port": 8081, "in_cfg": False},
                                                  {"protocol": "TCP", "port": 9601, "in_cfg": False}])

        # A restart applies it, and nothing differs any more.
        self.assertRun(self.box.zarv("restart", "鈴鹿サーバー"), 0)
        self.assertTrue(wait_until_port_held("UDP", 9610))
        result = self.box.zarv("status", "鈴鹿サーバー")
        self.assertRun(result, 0)
        self.assertNotIn("異なります", result.stdout.decode())
        self.assertNotIn("cfg にない", result.stdout.decode())
        self.assertIn("    ポート UDP_PORT (UDP 9610): 待ち受け中 (このサーバー)\n", result.stdout.decode())

    def test_a_port_of_the_cfg_held_by_another_registered_server(self):
        # nara asks for suzuka's TCP port; suzuka's server holds it.
        write_cfg("/home/fleet/nara/server_cfg.ini", 9900, 9601, 8111)
        self.registry["nara"] = record("/home/fleet/nara/server_cfg.ini", "/home/fleet/nara/entry_list.ini")
        self.box.write_registry(json.dumps(self.registry))
        suzuka = f"'鈴鹿サーバー' の PID {self.server_pid} (acServer)"

        result = self.box.zarv("status", "nara")
        self.assertRun(result, 3)
        self.assertIn(f"    ポート TCP_PORT (TCP 9601): ほかのプロセスが使用中 ({suzuka})\n", result.stdout.decode())

        result = self.box.zarv("status", "--all", env=self.env)
        [row] = [line for line in result.stdout.decode().splitlines() if line.startswith("nara")]
        self.assertTrue(row.endswith("UDP 9900 なし, TCP 9601 他 '鈴鹿サーバー', TCP 8111 なし"), row)
        # fuji's holder is no registered server's: it keeps its PID.
        self.assertIn(f"TCP 9701 他 PID {os.getpid()}", result.stdout.decode())

        result = self.box.zarv("status", "nara", "--json")
        [tcp] = [p for p in json.loads(result.stdout)["ports"] if p["key"] == "TCP_PORT"]
        self.assertEqual(tcp["other_processes"], [{"pid": self.server_pid, "name": "acServer", "server": "鈴鹿サーバー"}])

        result = self.box.zarv("check", "nara")
        self.assertRun(result, 1)
        self.assertIn(f"❌ ポート: TCP 9601 (TCP_PORT) はほかのプロセスが使っています: {suzuka}。", result.stdout.decode())


class EveryViewTellsOneObservation(SandboxTest):
    """status NAME --json and status --all --json print one observation of
    the host: for every kind of registration, a name's state, processes,
    ports and leftovers are the same in both."""

    def setUp(self):
        super().setUp()
        add_steam_user()
        self.box.install_standin(DEFAULT_ACSERVER)
        running = {"cfg": "/srv/run/server_cfg.ini", "entry": "/srv/run/entry_list.ini", "acServer": DEFAULT_ACSERVER}
        write_cfg(running["cfg"], 9600, 9601, 8081)
        stopped = {"cfg": "/srv/stop/server_cfg.ini", "entry": "/srv/stop/entry_list.ini", "acServer": DEFAULT_ACSERVER}
        write_cfg(stopped["cfg"], 9700, 9701, 8091)
        self.left = left = {"cfg": "/srv/left/server_cfg.ini", "entry": "/srv/left/entry_list.ini",
                            "acServer": DEFAULT_ACSERVER}
        write_cfg(left["cfg"], 9800, 9801, 8101)
        # What the unit would run with once the name is systemd-managed.
        write_cfg(f"{server_dir('was-direct')}/cfg/server_cfg.ini", 9800, 9801, 8101)
        # A direct launch under a name that is then registered for systemd.
        self.box.write_registry(json.dumps({"was-direct": left, "run": running}))
        for name, rec in (("was-direct", left), ("run", running)):
            self.assertRun(self.box.zarv("start", name), 0)
            self.box.wait_for_process(server_argv(rec))
        self.assertTrue(wait_until_port_held("UDP", 9800) and wait_until_port_held("UDP", 9600))
        # Each kind of registration, in registry order. The systemd units are
        # asked about in one call, the systemd-managed servers' first, then the
        # direct names systemd takes: the stub answers for the 2nd (failed) and
        # the 6th (the unit left under was-systemd).
        self.registry = {
            "run": running,
            "stop": stopped,
            "lacks-entry": {"cfg": "/srv/x/server_cfg.ini", "acServer": DEFAULT_ACSERVER},
            "東京": record("x", "y", use_systemd=True),
            "was-systemd": record("/srv/u/server_cfg.ini", "/srv/u/entry_list.ini"),
            "was-direct": dict(left, use_systemd=True),
            "failed": record("x", "y", use_systemd=True),
            "not a record": [1, 2],
        }
        self.box.write_registry(json.dumps(self.registry))
        self.env = self.box.env(
            ZARV_STUB_SHOW_2="ActiveState=failed\nSubState=failed\nMainPID=0\nUnitFileState=enabled\nResult=exit-code",
            ZARV_STUB_SHOW_6="ActiveState=active\nSubState=running\nMainPID=0\nUnitFileState=enabled")

    def test_status_name_and_status_all_agree(self):
        overview = json.loads(self.box.zarv("status", "--all", "--json", env=self.env).stdout)["servers"]
        by_name = {server["name"]: server for server in overview}
        self.assertEqual(list(by_name), list(self.registry))
        expected_states = {"run": "running", "stop": "stopped", "lacks-entry": "broken-record",
                           "東京": "unusable-name", "was-systemd": "stopped", "was-direct": "stopped",
                           "failed": "failed", "not a record": "broken-record"}
        expected_exits = {"run": 0, "stop": 3, "lacks-entry": 4, "東京": 3, "was-systemd": 3, "was-direct": 3,
                          "failed": 3, "not a record": 4}
        for name in self.registry:
            with self.subTest(name):
                result = self.box.zarv("status", "--json", "--", name, env=self.env)
                self.assertEqual(result.returncode, expected_exits[name], result.stdout)
                self.assertEqual(result.stderr, b"")
                one = json.loads(result.stdout)
                self.assertEqual(one["state"], expected_states[name])
                for key in ("state", "pids", "ports", "leftover"):
                    self.assertEqual(one[key], by_name[name][key], key)
        self.assertEqual(by_name["run"]["pids"], self.box.processes_running(server_argv(self.registry["run"])))
        self.assertEqual([p["held_by"] for p in by_name["run"]["ports"]], ["server"] * 3)
        # The launch left under a name now systemd-managed is its leftover, not
        # its unit's process, and holds its ports as such.
        leftover = by_name["was-direct"]["leftover"]
        self.assertEqual((leftover["kind"], by_name["was-direct"]["pids"]), ("direct", []))
        self.assertEqual(leftover["pids"], self.box.processes_running(server_argv(self.left)))
        self.assertEqual([p["held_by"] for p in by_name["was-direct"]["ports"]], ["leftover"] * 3)
        self.assertEqual(by_name["was-systemd"]["leftover"]["kind"], "systemd")
        self.assertIsNone(by_name["lacks-entry"]["ports"])

    def test_a_record_that_lacks_a_member_is_shown_not_failed(self):
        for args in (["status", "lacks-entry"], ["status", "lacks-entry", "--json"]):
            with self.subTest(args=args):
                result = self.box.zarv(*args, env=self.env)
                self.assertRun(result, 4, stderr=b"")
        self.assertRun(self.box.zarv("status", "lacks-entry", env=self.env), 4,
                       "==== 'lacks-entry' ====\n    CFG: /srv/x/server_cfg.ini\n    AC: " + DEFAULT_ACSERVER + "\n"
                       "    systemd管理: いいえ\n    プロセス: なし\n"
                       "⚠️ 'lacks-entry' の登録には \"entry\" がないため、状態は不明です。\n")
        document = json.loads(self.box.zarv("status", "lacks-entry", "--json", env=self.env).stdout)
        self.assertEqual((document["missing"], document["running"], document["entry"]), (["entry"], None, None))
        self.assertRun(self.box.zarv("status", "not a record", env=self.env), 4,
                       "==== 'not a record' ====\n⚠️ 'not a record' の登録内容が JSON オブジェクトではないため、状態は不明です。\n")


class NotRoot(SandboxTest):
    """A caller that is not root can't read root's processes' descriptors:
    the ports of root's server are unknown to it, with the reason, and no
    warning is drawn from what it could not see."""

    def test_what_the_caller_can_not_see_is_unknown(self):
        self.box.install_standin(DEFAULT_ACSERVER)
        rec = {"cfg": "/srv/p/server_cfg.ini", "entry": "/srv/p/entry_list.ini", "acServer": DEFAULT_ACSERVER}
        write_cfg(rec["cfg"], 9600, 9601, 8081)
        self.box.write_registry(json.dumps({"practice": rec}))
        self.assertRun(self.box.zarv("start", "practice"), 0)
        self.assertTrue(wait_until_port_held("TCP", 8081))
        as_user = ["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", ZARV]

        def run(*args):
            return subprocess.run([*as_user, *args], capture_output=True, env=self.box.env(), cwd="/", timeout=60)

        root = json.loads(self.box.zarv("status", "--all", "--json").stdout)["servers"][0]
        self.assertEqual([p["held_by"] for p in root["ports"]], ["server"] * 3)
        table = run("status", "--all")
        self.assertRun(table, 0)
        lines = table.stdout.decode().splitlines()
        self.assertTrue(lines[1].endswith("UDP 9600 不明, TCP 9601 不明, TCP 8081 不明, 不明"), lines)
        self.assertEqual(lines[2:], ["⚠️ 一部のポートは不明です (ほかのユーザーのプロセスは root でなければ見えません)。"
                                     "root で実行すると分かります。"])
        one = run("status", "practice")
        self.assertRun(one, 0)
        self.assertIn("    ポート UDP_PORT (UDP 9600): 不明 (ほかのユーザーのプロセスは root でなければ見えません)\n",
                      one.stdout.decode())
        self.assertIn("    サーバーが使用中のポート: 不明 (ほかのユーザーのプロセスは root でなければ見えません)\n",
                      one.stdout.decode())
        self.assertNotIn("異なります", one.stdout.decode())
        document = json.loads(run("status", "practice", "--json").stdout)
        self.assertEqual((document["cfg_differs"], [p["held_by"] for p in document["ports"]], document["held_ports"]),
                         (False, ["unknown"] * 3, None))
        row = json.loads(run("status", "--all", "--json").stdout)["servers"][0]
        self.assertEqual((row["held_ports"], [p["held_by"] for p in row["ports"]]), (None, ["unknown"] * 3))


class OneLookPerView(SandboxTest):
    """Each view looks at the host once, however many servers it shows: the
    launch records are read once, and systemd is asked once (or not at all
    where no unit is wanted)."""

    def test_the_launch_records_and_systemd_once(self):
        self.box.install_standin(DEFAULT_ACSERVER)
        registry = {f"d{i}": server_record(f"d{i}") for i in range(10)}
        registry["alpha"] = record("c", "e", use_systemd=True)
        self.box.write_registry(json.dumps(registry))
        self.assertRun(self.box.zarv("start", "d0"), 0)  # the records exist
        trace = os.path.join(self.box.scratch, "trace")
        for args, systemctl in ((["status", "--all"], 1), (["status", "d1"], 1), (["status", "alpha"], 1),
                                (["status", "--all", "--json"], 1), (["check"], 0)):
            with self.subTest(args=args):
                subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,execve", "-o", trace, ZARV, *args],
                               capture_output=True, env=self.box.env_under_ptrace(), cwd=self.box.scratch, timeout=60)
                with open(trace) as f:
                    calls = f.read()
                self.assertEqual(calls.count('"launches.json", O_RDONLY'), 1, args)
                self.assertEqual(len(re.findall(r'execve\("[^"]*/systemctl"', calls)), systemctl, args)
