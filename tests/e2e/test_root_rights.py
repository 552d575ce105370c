"""What zarv runs through the box's real sudo, and how its failures are told
apart on a real systemd: steam, who has no rights in sudo, is refused with
or without a terminal to type a password on, and each command says that
root's rights are needed; root's own failing systemctl says how it ended;
and a journal follower that is killed fails the command."""

import unittest

import box
from fixtures import FOLLOWING_JOURNAL, SYSTEMD_STOPPING, TEMPLATE, server_record, unit
from terminal import CTRL_C, on_terminal

NAME = "rights"
UNIT = unit(NAME)
REFUSED = "❌ {} には root の権限が必要ですが、sudo が実行を拒否しました。\n"


def as_steam(*argv, check=False):
    return box.run("runuser", "-u", "steam", "--", *argv, check=check)


def setUpModule():
    rec = server_record(NAME, use_systemd=True)
    box.write_file(rec["cfg"], f"[SERVER]\nNAME={NAME}\n")
    box.write_file(rec["entry"], "[CAR_0]\n")
    result = box.zarv("add", "--name", NAME, "--cfg", rec["cfg"], "--entry", rec["entry"], "--systemd")
    if result.returncode != 0:
        raise AssertionError(result.stdout + result.stderr)
    result = box.zarv("start", NAME)
    if result.returncode != 0:
        raise AssertionError(result.stdout + result.stderr)


def tearDownModule():
    # The other files expect the box as it was: no template, nothing of ours
    # registered or enabled.
    box.zarv("remove", "--yes", "--", NAME)
    box.run("rm", "-f", TEMPLATE)
    box.run("systemctl", "daemon-reload")


class RootRightsTest(unittest.TestCase):
    def assertStillRunning(self):
        self.assertEqual(box.unit_property(UNIT, "ActiveState"), "active")

    def test_steam_without_a_terminal_is_refused_in_every_verb(self):
        # sudo can't ask for a password: it refuses, and zarv says why.
        cases = [
            (["stop", NAME], SYSTEMD_STOPPING.format(NAME), "systemctl stop"),
            (["disable", NAME], "", "systemctl disable"),
            (["logs", NAME, "--no-follow"], FOLLOWING_JOURNAL.format(NAME), "journalctl"),
        ]
        for args, head, step in cases:
            with self.subTest(args[0]):
                result = as_steam("zarv", *args)
                self.assertEqual((result.returncode, result.stdout), (1, head + REFUSED.format(step)), result.stderr)
                self.assertIn("sudo: ", result.stderr)
                self.assertNotIn("zarv:", result.stderr)
        self.assertStillRunning()
        self.assertEqual(box.unit_property(UNIT, "UnitFileState"), "enabled")

    def test_steam_typing_wrong_passwords_is_refused(self):
        session = box.start_on_terminal("runuser", "-u", "steam", "--", "zarv", "logs", NAME)
        self.addCleanup(session.close)
        session.wait_for(on_terminal(FOLLOWING_JOURNAL.format(NAME)))
        for _ in range(3):
            session.wait_for("[sudo] password for steam: ")
            session.type("not the password\r")
        status, shown = session.finish()
        self.assertEqual(status, 1, shown)
        self.assertTrue(shown.decode().endswith(on_terminal(REFUSED.format("journalctl"))), shown)

    def test_roots_failing_systemctl_says_how_it_ended(self):
        # Without the template systemd has no unit file to enable: systemctl
        # ends with 1, as sudo does when it refuses, and root has the right.
        template = box.read_file(TEMPLATE)
        box.run("mv", TEMPLATE, TEMPLATE + ".away")
        self.addCleanup(box.run, "systemctl", "daemon-reload")
        self.addCleanup(box.run, "mv", TEMPLATE + ".away", TEMPLATE)
        box.run("systemctl", "daemon-reload")
        result = box.zarv("enable", NAME)
        self.assertEqual((result.returncode, result.stdout),
                         (1, "❌ systemctl enable に失敗しました (終了ステータス 1)。\n"), result.stderr)
        self.assertEqual(box.read_file(TEMPLATE + ".away"), template)

    def test_a_killed_journal_fails_logs_and_ctrl_c_does_not(self):
        session = box.start_on_terminal("zarv", "logs", NAME)
        self.addCleanup(session.close)
        session.wait_for(on_terminal(FOLLOWING_JOURNAL.format(NAME)))
        journal = box.wait_until(lambda: box.run("pgrep", "-x", "journalctl", check=False).stdout.split(),
                                 "journalctl follows the journal")
        box.run("kill", "-KILL", *journal)
        status, shown = session.finish()
        self.assertEqual(status, 1, shown)
        self.assertTrue(shown.decode().endswith(
            on_terminal("❌ ログを表示する journalctl が異常終了しました (シグナル SIGKILL)。\n")), shown)

        session = box.start_on_terminal("zarv", "logs", NAME)
        self.addCleanup(session.close)
        session.wait_for(on_terminal(FOLLOWING_JOURNAL.format(NAME)))
        box.wait_until(lambda: box.run("pgrep", "-x", "journalctl", check=False).stdout.split(),
                       "journalctl follows the journal")
        session.type(CTRL_C)
        status, shown = session.finish()
        self.assertEqual(status, 0, shown)
        self.assertNotIn("❌", shown.decode())


if __name__ == "__main__":
    unittest.main()
