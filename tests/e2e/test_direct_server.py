"""Direct servers: real processes started and stopped by zarv itself."""

import os
import re
import signal
import unittest

import box
from fixtures import (DIRECT_STARTED, DIRECT_STARTING, DIRECT_STOPPED, DIRECT_STOPPING, FOLLOWING_LOG_FILE,
                      NOT_SYSTEMD, RUN_MARKER, SHARED_LOG, registered, server_argv, server_dir, server_log,
                      server_record)
from terminal import CTRL_C, on_terminal

# One name is the start of the other, so a stop that matched loosely would
# reach both servers.
NAMES = ("gt", "gt3")
RECORDS = {name: server_record(name) for name in NAMES}

# A server with a logs directory of its own, started from a script.
PRACTICE = "practice"
PRACTICE_RECORD = server_record(PRACTICE)
PRACTICE_ARGV = server_argv(PRACTICE_RECORD)
PRACTICE_LOG = server_log(PRACTICE)
# What an administrator's script might do: start the server, then go on.
SCRIPT = "/root/start-practice.sh"
SCRIPT_TEXT = f'#!/bin/sh\necho "script $$"\nzarv start {PRACTICE}\nsleep 600\n'
# The rule that the package and the install script put in place.
LOGROTATE_RULE = "/etc/logrotate.d/zarv"
FIRST_LINES = f"standin started: -c {PRACTICE_RECORD['cfg']} -e {PRACTICE_RECORD['entry']}\nstandin tick 1\n"


def register(name, rec, ports=None):
    """Writes the server's files (a complete game configuration, asking for
    `ports` when given) and registers it on the default executable through
    `zarv add`."""
    box.write_game_config(rec, name, ports)
    result = box.add_server(name, rec["cfg"], rec["entry"], use_systemd=False)
    if result.returncode != 0 or not result.stdout.endswith(registered(name, False)):
        raise AssertionError(f"registering {name} failed:\n{result.stdout}{result.stderr}")


def ticks(text):
    """The numbers of the stand-in's ticks in a log's text."""
    return [int(line.rsplit(" ", 1)[1]) for line in text.splitlines() if line.startswith("standin tick ")]


def practice_log():
    """The number of the stand-in's last tick in the practice log (0 for
    none), and whether it has logged that it stops."""
    text = box.read_file(PRACTICE_LOG)
    numbers = ticks(text)
    return (numbers[-1] if numbers else 0), "standin stopping" in text.splitlines()


class DirectServersTest(unittest.TestCase):
    """Both registered once, through `zarv add`, on the default executable."""

    @classmethod
    def setUpClass(cls):
        for name, rec in RECORDS.items():
            register(name, rec)

    def start_server(self, name):
        result = box.zarv("start", name)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.addCleanup(box.zarv, "stop", name)
        pids = box.wait_until(lambda: box.pids_running(server_argv(RECORDS[name])), f"{name} runs")
        self.assertEqual(len(pids), 1)
        return pids[0]

    def test_stop_ends_only_the_named_server(self):
        self.start_server("gt")
        other = self.start_server("gt3")

        result = box.zarv("stop", "gt")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(DIRECT_STOPPED, result.stdout)
        box.wait_until(lambda: not box.pids_running(server_argv(RECORDS["gt"])), "gt has ended")
        self.assertEqual(box.pids_running(server_argv(RECORDS["gt3"])), [other])

    def test_logs_follows_the_server_log_until_ctrl_c(self):
        log = server_log("gt")
        box.write_file(log, "gt: first line\n")
        box.write_file(SHARED_LOG, "shared log\n")

        session = box.start_on_terminal("zarv", "logs", "gt")
        self.addCleanup(session.close)
        shown = session.wait_for(on_terminal(FOLLOWING_LOG_FILE.format(log)))
        shown = session.wait_for("gt: first line", after=shown)
        box.write_file(log, "gt: written while followed\n", append=True)
        session.wait_for("gt: written while followed", after=shown)
        session.type(CTRL_C)
        status, _ = session.finish()
        self.assertEqual(status, 0, session.screen)
        self.assertNotIn("shared log", session.screen)
        self.assertNotIn("zarv:", session.screen)


class PracticeServerTest(unittest.TestCase):
    """Registered once, with a logs directory in its server directory; each
    test starts it on a fresh log and ends with it stopped."""

    @classmethod
    def setUpClass(cls):
        register(PRACTICE, PRACTICE_RECORD)
        box.write_file(SCRIPT, SCRIPT_TEXT)
        box.run("chmod", "755", SCRIPT)

    def setUp(self):
        box.write_file(PRACTICE_LOG, "")
        self.addCleanup(box.wait_until, lambda: not box.pids_running(PRACTICE_ARGV), "the server has ended")
        self.addCleanup(box.zarv, "stop", PRACTICE)

    def assertStopsOnRequest(self):
        result = box.zarv("stop", PRACTICE)
        self.assertEqual((result.returncode, result.stdout),
                         (0, DIRECT_STOPPING.format(PRACTICE) + DIRECT_STOPPED), result.stderr)
        box.wait_until(lambda: not box.pids_running(PRACTICE_ARGV), "the server has ended")
        self.assertTrue(practice_log()[1], box.read_file(PRACTICE_LOG))

    def start_practice(self):
        started = box.zarv("start", PRACTICE)
        self.assertEqual((started.returncode, started.stdout),
                         (0, DIRECT_STARTING.format(PRACTICE) + DIRECT_STARTED), started.stderr)
        [pid] = box.wait_until(lambda: box.pids_running(PRACTICE_ARGV), "the server runs")
        return pid

    def test_output_reaches_the_servers_log_and_logs_follows_it(self):
        session = box.start_on_terminal("zarv", "logs", PRACTICE)
        self.addCleanup(session.close)
        shown = session.wait_for(on_terminal(NOT_SYSTEMD.format(PRACTICE) + FOLLOWING_LOG_FILE.format(PRACTICE_LOG)))
        pid = self.start_practice()
        session.wait_for(on_terminal(FIRST_LINES + "standin tick 2\n"), after=shown)
        session.type(CTRL_C)
        status, _ = session.finish()
        self.assertEqual(status, 0, session.screen)
        self.assertNotIn("zarv:", session.screen)
        # The run's marker first, then the server's own lines.
        marker, _, rest = box.read_file(PRACTICE_LOG).partition("\n")
        self.assertEqual(int(RUN_MARKER.fullmatch(marker).group(2)), pid)
        self.assertTrue(rest.startswith(FIRST_LINES), rest)
        self.assertStopsOnRequest()

    def test_logs_shows_the_last_lines_and_follows_or_not(self):
        self.start_practice()
        box.wait_until(lambda: practice_log()[0] >= 3, "the server has ticked three times")
        printed = box.zarv("logs", PRACTICE, "-n", "2", "--no-follow")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        head = NOT_SYSTEMD.format(PRACTICE) + FOLLOWING_LOG_FILE.format(PRACTICE_LOG)
        self.assertTrue(printed.stdout.startswith(head), printed.stdout)
        shown = printed.stdout[len(head):].splitlines()
        self.assertEqual(len(shown), 2, printed.stdout)
        self.assertIn("\n".join(shown) + "\n", box.read_file(PRACTICE_LOG))  # two lines in a row of the log
        self.assertEqual(len(ticks(printed.stdout)), 2, printed.stdout)

        # Following from the last line: nothing older than it, then what comes.
        last, _ = practice_log()
        session = box.start_on_terminal("zarv", "logs", PRACTICE, "--lines", "1")
        self.addCleanup(session.close)
        shown = session.wait_for(on_terminal(head))
        session.wait_for(f"standin tick {last + 2}\r\n", after=shown)
        session.type(CTRL_C)
        status, _ = session.finish()
        self.assertEqual(status, 0, session.screen)
        self.assertGreaterEqual(min(ticks(session.screen.replace("\r\n", "\n"))), last)
        self.assertNotIn("standin started", session.screen)
        self.assertStopsOnRequest()

    def test_logrotate_leaves_the_server_writing_to_the_fresh_log(self):
        # Every server's logs directory and log are steam's, as the README
        # lays them out: the rule has logrotate work on all of them as steam.
        box.run("/bin/sh", "-c", 'chown -R steam:steam "$1"/*/logs', "sh", os.path.dirname(server_dir(PRACTICE)))
        self.start_practice()
        box.wait_until(lambda: practice_log()[0] >= 2, "the server has ticked twice")
        box.run("logrotate", "-f", LOGROTATE_RULE)
        rotated = box.read_file(PRACTICE_LOG + ".1")  # not compressed yet (delaycompress)
        self.assertTrue(RUN_MARKER.fullmatch(rotated.partition("\n")[0]), rotated)
        self.assertIn(FIRST_LINES, rotated)
        last = ticks(rotated)[-1]
        box.wait_until(lambda: any(tick > last for tick in ticks(box.read_file(PRACTICE_LOG))),
                       "a tick after the rotation reaches the fresh log")
        # Appended at the start of the emptied file, not at the old offset
        # behind a hole of zero bytes.
        fresh = box.read_file(PRACTICE_LOG)
        self.assertTrue(fresh.startswith("standin tick "), fresh)
        self.assertNotIn("\0", fresh)
        self.assertStopsOnRequest()

    def assertSurvivesTheEndOfTheScript(self, interrupt, number):
        """Runs the script on a terminal, ends its process group with
        interrupt(session, group), which should end it by signal number, and
        checks that the server it started runs on."""
        session = box.start_on_terminal(SCRIPT)
        self.addCleanup(session.close)
        session.wait_for(on_terminal(DIRECT_STARTING.format(PRACTICE) + DIRECT_STARTED))
        script = int(re.search(r"script (\d+)\r\n", session.screen).group(1))
        group = int(box.run("ps", "-o", "pgid=", "-p", str(script)).stdout)
        self.addCleanup(box.run, "kill", "-KILL", "--", f"-{group}", check=False)
        [pid] = box.wait_until(lambda: box.pids_running(PRACTICE_ARGV), "the server runs")

        interrupt(session, group)
        box.wait_until(lambda: not box.group_members(group), "the script and its sleep have ended")
        # What reached the script's process group has reached the server too
        # if it was there: it would stop ticking.
        last, _ = practice_log()
        box.wait_until(lambda: practice_log()[0] >= last + 2 or not box.pids_running(PRACTICE_ARGV),
                       "the server ticks twice more or ends")
        self.assertEqual(box.pids_running(PRACTICE_ARGV), [pid])
        self.assertFalse(practice_log()[1], box.read_file(PRACTICE_LOG))
        self.assertStopsOnRequest()
        # The server kept the terminal as its standard input, so the terminal
        # is released, and the script's status known, only now.
        status, _ = session.finish()
        self.assertEqual(status, 128 + number, session.screen)

    def test_survives_ctrl_c_of_the_script_that_started_it(self):
        self.assertSurvivesTheEndOfTheScript(lambda session, _: session.type(CTRL_C), signal.SIGINT)

    def test_survives_a_hangup_of_the_script_that_started_it(self):
        self.assertSurvivesTheEndOfTheScript(lambda _, group: box.run("kill", "-HUP", "--", f"-{group}"),
                                             signal.SIGHUP)


class ReadmeLayoutTest(unittest.TestCase):
    """The tree as the README lays it out: every level steam's, the executable too."""

    NAME = "layout"

    def test_the_server_runs_as_steam_and_its_log_is_steams(self):
        rec = server_record(self.NAME)
        game = os.path.dirname(rec["acServer"])
        self.assertEqual(box.run("stat", "-c", "%U", rec["acServer"], game).stdout.split(), ["steam", "steam"])
        directory = server_dir(self.NAME)
        box.run("install", "-d", "-o", "steam", "-g", "steam", os.path.dirname(directory), directory,
                f"{directory}/cfg", f"{directory}/logs")
        register(self.NAME, rec, (48600, 48601, 48681))
        self.addCleanup(box.zarv, "remove", self.NAME, input="y\n")
        check = box.zarv("check", self.NAME)
        self.assertIn(f"✅ AC: {rec['acServer']} は steam の権限で実行されます (/home/steam は steam が変更できます)。\n",
                      check.stdout)
        self.assertNotIn("❌", check.stdout)
        result = box.zarv("start", self.NAME)
        self.assertEqual((result.returncode, result.stdout),
                         (0, DIRECT_STARTING.format(self.NAME) + DIRECT_STARTED), result.stderr)
        self.addCleanup(box.zarv, "stop", self.NAME)
        [pid] = box.wait_until(lambda: box.pids_running(server_argv(rec)), "the server runs")
        self.assertEqual(box.process_user(pid), "steam")
        log = server_log(self.NAME)
        self.assertEqual(box.run("stat", "-c", "%U:%G", log).stdout.strip(), "steam:steam")
        box.wait_until(lambda: "standin tick 1" in box.read_file(log), "the server logs")
        status = box.zarv("status", self.NAME)
        self.assertIn(f"    プロセス: PID {pid}  ユーザー: steam ", status.stdout)
        stopped = box.zarv("stop", self.NAME)
        self.assertEqual((stopped.returncode, stopped.stdout),
                         (0, DIRECT_STOPPING.format(self.NAME) + DIRECT_STOPPED), stopped.stderr)


if __name__ == "__main__":
    unittest.main()
