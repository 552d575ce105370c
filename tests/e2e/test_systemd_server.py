"""A systemd-managed server on a real systemd, with real sudo and journald."""

import unittest

import box
from fixtures import (FOLLOWING_JOURNAL, GAME_DIR, RELOADED, SYSTEMD_START_SENT, SYSTEMD_STARTING, SYSTEMD_STOP_SENT,
                      SYSTEMD_STOPPING, TEMPLATE, TEMPLATE_CREATED, registered, server_argv, server_record, unit)
from terminal import CTRL_C, on_terminal

NAME = "sprint"
UNIT = unit(NAME)
RECORD = server_record(NAME, use_systemd=True)
SERVER_ARGV = server_argv(RECORD)


def main_pid():
    return int(box.unit_property(UNIT, "MainPID"))


def last_tick(pid):
    """The number of the server's last tick in the journal so far (0 for none)."""
    last = box.run("journalctl", f"_PID={pid}", "--output=cat", "--lines=1").stdout.strip()
    return int(last.rsplit(" ", 1)[1]) if last.startswith("standin tick ") else 0


def running_main_pid():
    """The server's pid once the unit is active with a live main process."""
    if box.unit_property(UNIT, "ActiveState") != "active":
        return 0
    pid = main_pid()
    return pid if pid and box.pids_running(SERVER_ARGV) == [pid] else 0


class SystemdServerTest(unittest.TestCase):
    """Registered once through `zarv add`; every test begins with `zarv
    start` and a running server."""

    @classmethod
    def setUpClass(cls):
        if box.path_exists(TEMPLATE):
            raise AssertionError(f"{TEMPLATE} exists before the first registration")
        box.write_file(RECORD["cfg"], "[SERVER]\nNAME=sprint\n")
        box.write_file(RECORD["entry"], "[CAR_0]\n")
        cls.add = box.add_server(NAME, RECORD["cfg"], RECORD["entry"], use_systemd=True)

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

    def test_systemd_restarts_a_killed_server(self):
        restarts = int(box.unit_property(UNIT, "NRestarts"))
        box.run("kill", "-KILL", str(self.pid))
        # The unit's rule restarts it 5 seconds after the failure.
        def restarted_pid():
            pid = running_main_pid()
            return pid if pid != self.pid else 0

        new_pid = box.wait_until(restarted_pid, "systemd restarts the server")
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


if __name__ == "__main__":
    unittest.main()
