"""systemd-managed servers on a real systemd, with real sudo and journald."""

import re
import unittest

import box
from fixtures import (BANNER, DIRECT_STOPPING, FOLLOWING_JOURNAL, GAME_DIR, PROMPTS, RELOADED, REMOVE_QUESTION, REMOVED,
                      STATUS_NOT_RUNNING, STATUS_RUNNING, SYSTEMD_REMOVING, SYSTEMD_RESTART_SENT, SYSTEMD_RESTARTING,
                      SYSTEMD_START_SENT, SYSTEMD_STARTING, SYSTEMD_STOP_SENT, SYSTEMD_STOPPING, TEMPLATE,
                      TEMPLATE_CREATED, registered, server_argv, server_record, unit, unusable_name,
                      unusable_name_in_add)
from terminal import CTRL_C, on_terminal

NAME = "sprint"
UNIT = unit(NAME)
RECORD = server_record(NAME, use_systemd=True)
SERVER_ARGV = server_argv(RECORD)
DIALOGUE = BANNER + "".join(PROMPTS)
STATUS_HEAD = (f"==== '{NAME}' ====\n    CFG: {RECORD['cfg']}\n    ENTRY: {RECORD['entry']}\n"
               f"    AC: {RECORD['acServer']}\n    systemd管理: はい\n")

# The box's first registration for systemd, the one that writes the unit
# template. Every class here registers servers, so it is made before any.
first_add = None


def setUpModule():
    global first_add
    if box.path_exists(TEMPLATE):
        raise AssertionError(f"{TEMPLATE} exists before the first registration")
    first_add = register(NAME)


def register(name):
    """Writes the server's files at the paths the template runs it with and
    registers it for systemd through `zarv add`."""
    rec = server_record(name, use_systemd=True)
    box.write_file(rec["cfg"], f"[SERVER]\nNAME={name}\n")
    box.write_file(rec["entry"], "[CAR_0]\n")
    return box.add_server(name, rec["cfg"], rec["entry"], use_systemd=True)


def last_tick(pid):
    """The number of the server's last tick in the journal so far (0 for none)."""
    last = box.run("journalctl", f"_PID={pid}", "--output=cat", "--lines=1").stdout.strip()
    return int(last.rsplit(" ", 1)[1]) if last.startswith("standin tick ") else 0


def running_main_pid(unit_name=UNIT, argv=SERVER_ARGV):
    """The server's pid once the unit is active with a live main process."""
    if box.unit_property(unit_name, "ActiveState") != "active":
        return 0
    pid = int(box.unit_property(unit_name, "MainPID"))
    return pid if pid and box.pids_running(argv) == [pid] else 0


def main_pid_other_than(old):
    """The pid of a running server that replaced the process old."""
    pid = running_main_pid()
    return pid if pid != old else 0


def unit_state_lines(state, shown_pid, last_exit):
    """The lines of `zarv status NAME` on the unit, as systemd reports it now."""
    since = box.unit_property(UNIT, "StateChangeTimestamp").split()  # weekday, date, time, zone
    return (f"    状態: {state}\n    メインPID: {shown_pid}\n"
            f"    この状態になった時刻: {' '.join(since[1:3]) if since else 'なし'}\n"
            f"    systemd による自動再起動の回数: {box.unit_property(UNIT, 'NRestarts')}\n"
            f"    最後の終了: {last_exit}\n    ブート時の自動起動: 有効 (enabled)\n")


def units_in_use():
    """The assettocorsa@ units that are loaded and not inactive, or enabled."""
    loaded = box.run("systemctl", "list-units", "--all", "--plain", "--no-legend", "--full", "assettocorsa@*").stdout
    files = box.run("systemctl", "list-unit-files", "--plain", "--no-legend", "--full", "assettocorsa@*").stdout
    in_use = {fields[0] for fields in map(str.split, loaded.splitlines()) if fields[2] != "inactive"}
    return in_use | {fields[0] for fields in map(str.split, files.splitlines()) if fields[1] == "enabled"}


class SystemdServerTest(unittest.TestCase):
    """Registered once, first of all, through `zarv add`; every test begins
    with `zarv start` and a running server."""

    @classmethod
    def setUpClass(cls):
        cls.add = first_add

    @classmethod
    def tearDownClass(cls):
        box.run("systemctl", "stop", UNIT, check=False)

    def setUp(self):
        self.start = box.zarv("start", NAME)
        self.pid = box.wait_until(running_main_pid, f"{UNIT} runs the server")

    def assertSucceeded(self, result):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("zarv:", result.stderr)

    def test_add_writes_the_template_and_systemd_loads_the_unit(self):
        self.assertSucceeded(self.add)
        self.assertIn(TEMPLATE_CREATED, self.add.stdout)
        self.assertIn(RELOADED, self.add.stdout)
        self.assertTrue(self.add.stdout.endswith(registered(NAME, True)), self.add.stdout)
        expected = {
            "LoadState": "loaded",
            "FragmentPath": TEMPLATE,
            "NeedDaemonReload": "no",
            "User": "steam",
            "WorkingDirectory": GAME_DIR,
            "Restart": "on-failure",
            "RestartUSec": "5s",
        }
        for name, value in expected.items():
            with self.subTest(property=name):
                self.assertEqual(box.unit_property(UNIT, name), value)

    def test_start_runs_the_server_as_steam_and_enables_the_unit(self):
        self.assertSucceeded(self.start)
        self.assertIn(SYSTEMD_STARTING.format(NAME), self.start.stdout)
        self.assertIn(SYSTEMD_START_SENT, self.start.stdout)
        self.assertEqual(box.run("systemctl", "is-enabled", UNIT).stdout.strip(), "enabled")
        self.assertEqual(box.process_argv(self.pid), SERVER_ARGV)
        self.assertEqual(box.process_user(self.pid), "steam")

    def test_status_shows_the_unit_and_its_process(self):
        result = box.zarv("status")
        self.assertSucceeded(result)
        systemd_part, heading, direct_part = result.stdout.partition("\n==== 手動サーバー ====\n")
        self.assertTrue(heading, result.stdout)
        unit_lines = [line for line in systemd_part.splitlines() if UNIT in line]
        self.assertEqual(len(unit_lines), 1, result.stdout)
        self.assertEqual(unit_lines[0].split()[:4], [UNIT, "loaded", "active", "running"])
        process_lines = [line for line in direct_part.splitlines() if line.endswith(" ".join(SERVER_ARGV))]
        self.assertEqual(len(process_lines), 1, result.stdout)
        self.assertEqual(process_lines[0].split()[:2], ["steam", str(self.pid)])

    def test_logs_follows_the_journal_until_ctrl_c(self):
        session = box.start_on_terminal("zarv", "logs", NAME)
        self.addCleanup(session.close)
        shown = session.wait_for(on_terminal(FOLLOWING_JOURNAL.format(NAME)))
        session.wait_for(f"acServer[{self.pid}]: standin ", after=shown)
        # The journal is followed, not just printed: a tick logged after the
        # journal's end was printed shows up too.
        session.wait_for(f"acServer[{self.pid}]: standin tick {last_tick(self.pid) + 1}\r", after=shown)
        session.type(CTRL_C)
        status, _ = session.finish()
        self.assertEqual(status, 0, session.screen)
        self.assertNotIn("zarv:", session.screen)
        self.assertNotIn("❌", session.screen)

    def test_logs_shows_the_last_lines_and_follows_or_not(self):
        box.wait_until(lambda: last_tick(self.pid) >= 3, "three ticks in the journal")
        printed = box.zarv("logs", NAME, "-n", "2", "--no-follow")
        self.assertSucceeded(printed)
        head, found, journal = printed.stdout.partition(FOLLOWING_JOURNAL.format(NAME))
        self.assertEqual((head, found), ("", FOLLOWING_JOURNAL.format(NAME)), printed.stdout)
        entries = [line for line in journal.splitlines() if not line.startswith("-- ")]
        self.assertEqual(len(entries), 2, printed.stdout)
        for entry in entries:
            self.assertIn(f"acServer[{self.pid}]: standin tick ", entry)

        # Following from the last entry: nothing older than it, then what comes.
        last = last_tick(self.pid)
        session = box.start_on_terminal("zarv", "logs", NAME, "-n", "1")
        self.addCleanup(session.close)
        shown = session.wait_for(on_terminal(FOLLOWING_JOURNAL.format(NAME)))
        session.wait_for(f"acServer[{self.pid}]: standin tick {last + 2}\r", after=shown)
        session.type(CTRL_C)
        status, _ = session.finish()
        self.assertEqual(status, 0, session.screen)
        shown_ticks = [int(n) for n in re.findall(rf"acServer\[{self.pid}\]: standin tick (\d+)", session.screen)]
        self.assertGreaterEqual(min(shown_ticks), last)
        self.assertNotIn("standin started", session.screen)

    def test_systemd_restarts_a_killed_server(self):
        restarts = int(box.unit_property(UNIT, "NRestarts"))
        box.run("kill", "-KILL", str(self.pid))
        # The unit's rule restarts it 5 seconds after the failure.
        new_pid = box.wait_until(lambda: main_pid_other_than(self.pid), "systemd restarts the server")
        self.assertEqual(int(box.unit_property(UNIT, "NRestarts")), restarts + 1)
        self.assertEqual(box.process_argv(new_pid), SERVER_ARGV)
        self.assertEqual(box.process_user(new_pid), "steam")

    def test_stop_leaves_the_unit_inactive_but_enabled(self):
        result = box.zarv("stop", NAME)
        self.assertSucceeded(result)
        self.assertIn(SYSTEMD_STOPPING.format(NAME), result.stdout)
        self.assertIn(SYSTEMD_STOP_SENT, result.stdout)
        self.assertEqual(box.unit_property(UNIT, "ActiveState"), "inactive")
        self.assertEqual(box.run("systemctl", "is-enabled", UNIT).stdout.strip(), "enabled")
        self.assertEqual(box.pids_running(SERVER_ARGV), [])

    def test_restart_replaces_the_servers_process(self):
        result = box.zarv("restart", NAME)
        self.assertSucceeded(result)
        self.assertEqual(result.stdout, SYSTEMD_RESTARTING.format(NAME) + SYSTEMD_RESTART_SENT)
        new_pid = box.wait_until(lambda: main_pid_other_than(self.pid), "the restarted server runs")
        self.assertEqual(box.pids_running(SERVER_ARGV), [new_pid])
        self.assertEqual(box.process_user(new_pid), "steam")

    def test_status_of_the_server_exits_0_while_it_runs_and_3_once_stopped(self):
        result = box.zarv("status", NAME)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, STATUS_HEAD + unit_state_lines("active (running)", self.pid, "なし") +
                         STATUS_RUNNING.format(NAME))
        self.assertSucceeded(box.zarv("stop", NAME))
        result = box.zarv("status", NAME)
        self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
        # The stand-in ends with status 0 on SIGTERM.
        self.assertEqual(result.stdout, STATUS_HEAD + unit_state_lines("inactive (dead)", "なし", "終了ステータス 0 (success)") +
                         STATUS_NOT_RUNNING.format(NAME))
        self.assertEqual(result.stderr, "")


class CrashingServerTest(unittest.TestCase):
    """A server that exits at once, as one whose entry_list.ini is missing
    does: systemd restarts it every 5 seconds."""

    NAME = "crashing"

    @classmethod
    def setUpClass(cls):
        rec = server_record(cls.NAME, use_systemd=True)
        box.write_file(rec["cfg"], f"[SERVER]\nNAME={cls.NAME}\n\n[STANDIN]\nexit_status=1\n")
        box.write_file(rec["entry"], "[CAR_0]\n")
        result = box.add_server(cls.NAME, rec["cfg"], rec["entry"], use_systemd=True)
        if result.returncode != 0:
            raise AssertionError(result.stdout + result.stderr)

    @classmethod
    def tearDownClass(cls):
        box.run("systemctl", "disable", "--now", unit(cls.NAME), check=False)

    def test_start_reports_the_end_and_status_the_crash_loop(self):
        result = box.zarv("start", self.NAME)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        head = SYSTEMD_STARTING.format(self.NAME)
        self.assertTrue(result.stdout.startswith(head), result.stdout)
        self.assertEqual(result.stdout[len(head):],
                         f"❌ systemd サーバー '{self.NAME}' は起動直後に終了しました (終了ステータス 1、"
                         f"状態: activating (auto-restart))。出力は zarv logs '{self.NAME}' で確認できます。"
                         f"systemd は再起動を試み続けています (止めるには zarv stop '{self.NAME}')。\n")
        self.assertNotIn("✅", result.stdout)

        def waiting_after_restarts():
            return (int(box.unit_property(unit(self.NAME), "NRestarts")) >= 2 and
                    box.unit_property(unit(self.NAME), "SubState") == "auto-restart")
        box.wait_until(waiting_after_restarts, "systemd has restarted the server twice")
        result = box.zarv("status", self.NAME)
        lines = result.stdout.splitlines()
        self.assertTrue(any(line.startswith(f"⚠️ '{self.NAME}' は起動と異常終了を繰り返しています (直近 ")
                            for line in lines), result.stdout)
        if "    状態: activating (auto-restart)" in lines:  # not caught in the moment it runs again
            self.assertIn("    最後の終了: 終了ステータス 1 (exit-code)", lines)
            self.assertEqual(result.returncode, 3, result.stdout)
        else:  # systemd forgot it as the next run began: the journal has it
            self.assertTrue(any(line.startswith("    最後の終了: 終了ステータス 1 (") and line.endswith("、ジャーナルより)")
                                for line in lines), result.stdout)


class ModeSwitchTest(unittest.TestCase):
    """A running systemd-managed server registered again as a direct one,
    then removed: its unit neither runs nor comes back at boot."""

    NAME = "switched"

    def test_the_unit_is_disabled_and_stopped_by_remove(self):
        self.assertEqual(register(self.NAME).returncode, 0)
        self.assertEqual(box.zarv("start", self.NAME).returncode, 0)
        argv = server_argv(server_record(self.NAME))
        box.wait_until(lambda: running_main_pid(unit(self.NAME), argv), "the server runs")

        direct = server_record("elsewhere")
        add = box.add_server(self.NAME, direct["cfg"], direct["entry"], use_systemd=False)
        self.assertEqual(add.returncode, 0, add.stdout + add.stderr)
        self.assertIn(f"⚠️ 以前の systemd 登録のユニット {unit(self.NAME)} は"
                      "ブート時の自動起動が有効 (enabled)、稼働中 (active)のままです。", add.stdout)
        self.assertEqual(box.unit_property(unit(self.NAME), "UnitFileState"), "enabled")

        result = box.zarv("remove", self.NAME, input="y\n")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, REMOVE_QUESTION.format(self.NAME) + DIRECT_STOPPING.format(self.NAME) +
                         f"🛑 systemd ユニット {unit(self.NAME)} が残っているため、停止し、自動起動を無効にします...\n" +
                         REMOVED.format(self.NAME))
        self.assertEqual(box.unit_property(unit(self.NAME), "ActiveState"), "inactive")
        self.assertEqual(box.unit_property(unit(self.NAME), "UnitFileState"), "disabled")
        self.assertEqual(box.pids_running(argv), [])
        self.assertNotIn(self.NAME, box.read_registry())


class InstanceNamesTest(unittest.TestCase):
    """Names that systemd would escape in the unit's name, and one with a
    dash that it takes verbatim, each registered for systemd through `zarv
    add` with its files where the template looks for them."""

    ESCAPED = ("東京", "my server")
    VERBATIM = "sprint-2"

    @classmethod
    def setUpClass(cls):
        cls.adds = {name: register(name) for name in (*cls.ESCAPED, cls.VERBATIM)}

    @classmethod
    def tearDownClass(cls):
        box.run("systemctl", "stop", unit(cls.VERBATIM), check=False)

    def test_names_systemd_would_escape_are_registered_but_never_run(self):
        escaped_units = []
        for name in self.ESCAPED:
            with self.subTest(name=name):
                add = self.adds[name]
                self.assertEqual(add.returncode, 0, add.stdout + add.stderr)
                # What to do instead, and no reload: systemd has no unit of it to load.
                self.assertEqual(add.stdout, DIALOGUE + "⚠️ " + unusable_name_in_add(name) + "\n" +
                                 registered(name, True))
                self.assertTrue(box.read_registry()[name]["use_systemd"])
                start = box.zarv("start", name)
                self.assertEqual((start.returncode, start.stdout, start.stderr),
                                 (1, "❌ " + unusable_name(name) + "\n", ""))
                # The unit that a start through systemctl would have made of it.
                escaped = box.run("systemd-escape", "--template=assettocorsa@.service", name).stdout.strip()
                self.assertNotEqual(escaped, unit(name))
                escaped_units.append(escaped)
        in_use = units_in_use()
        for escaped in escaped_units:
            with self.subTest(unit=escaped):
                self.assertNotIn(escaped, in_use)
                self.assertEqual(box.unit_property(escaped, "ActiveState"), "inactive")
                self.assertEqual(box.unit_property(escaped, "UnitFileState"), "disabled")

    def test_a_name_with_a_dash_runs_with_its_own_files(self):
        add = self.adds[self.VERBATIM]
        self.assertEqual(add.returncode, 0, add.stdout + add.stderr)
        self.assertEqual(add.stdout, DIALOGUE + RELOADED + registered(self.VERBATIM, True))
        start = box.zarv("start", self.VERBATIM)
        self.assertEqual((start.returncode, start.stdout),
                         (0, SYSTEMD_STARTING.format(self.VERBATIM) + SYSTEMD_START_SENT), start.stderr)
        argv = [f"{GAME_DIR}/acServer", "-c", f"{GAME_DIR}/servers/sprint-2/cfg/server_cfg.ini",
                "-e", f"{GAME_DIR}/servers/sprint-2/cfg/entry_list.ini"]
        pid = box.wait_until(lambda: running_main_pid(unit(self.VERBATIM), argv), "sprint-2 runs")
        self.assertEqual(box.process_argv(pid), argv)
        self.assertEqual(box.process_user(pid), "steam")


class RemoveTest(unittest.TestCase):
    """A server of its own, registered, started and removed."""

    NAME = "retired"

    def test_remove_stops_and_disables_the_unit_and_keeps_the_template(self):
        self.assertEqual(register(self.NAME).returncode, 0)
        self.assertEqual(box.zarv("start", self.NAME).returncode, 0)
        argv = server_argv(server_record(self.NAME))
        box.wait_until(lambda: running_main_pid(unit(self.NAME), argv), "the server runs")
        template = box.read_file(TEMPLATE)
        others = [item for item in box.read_registry().items() if item[0] != self.NAME]

        result = box.zarv("remove", self.NAME, input="y\n")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, REMOVE_QUESTION.format(self.NAME) + SYSTEMD_REMOVING.format(self.NAME) +
                         REMOVED.format(self.NAME))
        self.assertNotIn("zarv:", result.stderr)
        self.assertEqual(box.unit_property(unit(self.NAME), "ActiveState"), "inactive")
        self.assertEqual(box.unit_property(unit(self.NAME), "UnitFileState"), "disabled")
        self.assertEqual(box.pids_running(argv), [])
        self.assertEqual(list(box.read_registry().items()), others)
        self.assertEqual(box.read_file(TEMPLATE), template)


if __name__ == "__main__":
    unittest.main()
