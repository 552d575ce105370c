"""logs: the journal of a systemd-managed server or the log file of a direct
one, followed until the user presses Ctrl+C on a real terminal, and its
options. What steam can lay at the log is tried in test_hostile_logs.py."""

import json
import os
import signal

from fixtures import (FOLLOWING_JOURNAL, FOLLOWING_LOG_FILE, NO_LOG, NOT_SYSTEMD, SHARED_LOG, record,
                      server_log, unit)
from sandbox import JOURNAL_ENDS, STUBS, SYSTEM_PATH, ZARV, SandboxTest
from terminal import CTRL_BACKSLASH, CTRL_C, on_terminal, start


def write_file(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class Logs(SandboxTest):
    def setUp(self):
        super().setUp()
        self.box.write_registry(json.dumps({
            "j": record("c", "e", use_systemd=True),
            "d d": record("c", "e"),
        }))

    def follow(self, name, wait_for, key=CTRL_C, ignore_sigint=False):
        """Runs `zarv logs name` on a new terminal, waits for `wait_for`, types
        `key`; returns (exit status, everything shown)."""
        run = start([ZARV, "logs", name], self.box.env(), self.box.scratch, ignore_sigint=ignore_sigint)
        self.addCleanup(run.close)
        run.wait_for(wait_for)
        run.type(key)
        return run.finish()

    def test_journal_is_followed_until_interrupted(self):
        status, shown = self.follow("j", f"stub journal for {unit('j')}")
        self.assertEqual(status, 0, shown)
        self.assertTrue(shown.decode().startswith(on_terminal(FOLLOWING_JOURNAL.format("j"))), shown)
        self.assertEqual(self.box.stub_calls()[0], ["sudo", "journalctl", "-u", unit("j"), "-f"])
        self.assertNotIn(b"Traceback", shown)
        self.assertNotIn(b"error", shown)

    def test_journal_without_sudo_reports_the_reason(self):
        result = self.box.zarv("logs", "j", env=self.box.env_without_programs())
        self.assertRun(result, 0, FOLLOWING_JOURNAL.format("j")
                       + "❌ ログの取得中にエラーが発生しました: No such file or directory\n")

    def test_log_file_candidates(self):
        own = server_log("d d")
        cases = [
            ("shared only", {SHARED_LOG: "shared line\n"}, SHARED_LOG, "shared line"),
            ("both", {SHARED_LOG: "shared line\n", own: "own line\n"}, own, "own line"),
        ]
        for label, files, followed, last_line in cases:
            with self.subTest(label):
                for path, text in files.items():
                    write_file(path, text)
                status, shown = self.follow("d d", last_line)
                self.assertEqual(status, 0, shown)
                self.assertTrue(shown.decode().startswith(
                    on_terminal(NOT_SYSTEMD.format("d d") + FOLLOWING_LOG_FILE.format(followed))), shown)
                self.assertNotIn(b"Traceback", shown)

    def test_interrupts_end_only_the_follower(self):
        # Ctrl+C ends the follower as asked; Ctrl+\\ is a quit with a core
        # dump, no normal end: zarv survives both and says so of the second.
        write_file(SHARED_LOG, "line\n")
        cases = [("Ctrl+C", CTRL_C, False, 0), ("Ctrl+\\", CTRL_BACKSLASH, False, 1),
                 ("Ctrl+C after SIGINT was ignored by whoever started zarv", CTRL_C, True, 0)]
        for label, key, ignored, expected in cases:
            with self.subTest(label):
                status, shown = self.follow("d d", "line", key, ignored)
                self.assertEqual(status, expected, shown)
                self.assertEqual(b"\xe2\x9d\x8c" in shown, expected == 1, shown)
                if expected:
                    self.assertTrue(shown.decode().endswith(
                        on_terminal("❌ ログを表示する tail が異常終了しました (シグナル SIGQUIT)。\n")), shown)
                self.assertNotIn(b"core dumped", shown)

    def test_a_follower_that_is_killed_fails_the_command(self):
        write_file(SHARED_LOG, "line\n")
        cases = [("j", f"stub journal for {unit('j')}", "journalctl", signal.SIGKILL),
                 ("j", f"stub journal for {unit('j')}", "journalctl", signal.SIGTERM),
                 ("d d", "line", "tail", signal.SIGKILL)]
        for name, wait_for, follower, number in cases:
            with self.subTest(name=name, signal=number.name):
                run = start([ZARV, "logs", name], self.box.env(), self.box.scratch)
                self.addCleanup(run.close)
                run.wait_for(wait_for)
                # The follower is zarv's only child (the stub sudo and
                # journalctl each run the next program in their place).
                with open(f"/proc/{run.pid}/task/{run.pid}/children") as f:
                    [child] = f.read().split()
                os.kill(int(child), number)
                status, shown = run.finish()
                self.assertEqual(status, 1, shown)
                self.assertTrue(shown.decode().endswith(
                    on_terminal(f"❌ ログを表示する {follower} が異常終了しました (シグナル {number.name})。\n")), shown)

    def test_a_journal_that_fails_or_is_refused_fails_the_command(self):
        refused = "❌ journalctl には root の権限が必要ですが、sudo が実行を拒否しました。\n"
        call = ["journalctl", "-u", unit("j"), "-f"]
        asked = ["sudo", "-n", "-l", *call]
        # (environment, what follows the 🧭 line, what sudo was given)
        cases = [
            ({"ZARV_STUB_FAIL": "-u=3"}, "❌ ログを表示する journalctl が異常終了しました (終了ステータス 3)。\n",
             [["sudo", *call]]),
            # sudo's own status: sudo is asked whether it would have run it, and would.
            ({"ZARV_STUB_FAIL": "-u=1"}, "❌ ログを表示する journalctl が異常終了しました (終了ステータス 1)。\n",
             [["sudo", *call], asked]),
            ({"ZARV_STUB_SUDO_REFUSES": "1"}, refused, [["sudo", *call], asked]),
        ]
        for env, shown, calls in cases:
            with self.subTest(env=env):
                self.box.clear_stub_calls()
                result = self.box.zarv("logs", "j", env=self.box.env(**env))
                self.assertRun(result, 1, FOLLOWING_JOURNAL.format("j") + shown, None)
                self.assertEqual(self.box.sudo_calls(), calls)

    def test_a_tail_that_fails_fails_the_command(self):
        write_file(SHARED_LOG, "line\n")
        fake = os.path.join(self.box.scratch, "fake-bin")
        os.makedirs(fake)
        with open(f"{fake}/tail", "w") as f:
            f.write("#!/bin/sh\necho 'tail: read error' >&2\nexit 2\n")
        os.chmod(f"{fake}/tail", 0o755)
        result = self.box.zarv("logs", "d d", env=self.box.env(PATH=f"{fake}:{SYSTEM_PATH}"))
        self.assertRun(result, 1, NOT_SYSTEMD.format("d d") + FOLLOWING_LOG_FILE.format(SHARED_LOG) +
                       "❌ ログを表示する tail が異常終了しました (終了ステータス 2)。\n", "tail: read error\n")

    def test_no_log_file(self):
        self.assertRun(self.box.zarv("logs", "d d"), 0, NOT_SYSTEMD.format("d d") + NO_LOG)

    def test_a_link_at_the_log_is_refused_even_when_it_leads_nowhere(self):
        os.makedirs(os.path.dirname(SHARED_LOG))
        os.symlink("/nonexistent", SHARED_LOG)
        self.assertRun(self.box.zarv("logs", "d d"), 1,
                       NOT_SYSTEMD.format("d d") + f"❌ ログ {SHARED_LOG}: シンボリックリンクです。\n")


class LogsOptions(SandboxTest):
    """-n N and --no-follow reach journalctl and tail as their own options."""

    def setUp(self):
        super().setUp()
        self.box.write_registry(json.dumps({"j": record("c", "e", use_systemd=True), "d": record("c", "e")}))
        write_file(server_log("d"), "".join(f"line {i}\n" for i in range(1, 16)))

    def recording_tail_env(self):
        """PATH with a tail that records its call, as the stubs do, and ends."""
        fake = os.path.join(self.box.scratch, "fake-bin")
        os.makedirs(fake, exist_ok=True)
        with open(f"{fake}/tail", "w") as f:
            f.write(f'#!/bin/sh\n. "{STUBS}/record.sh"\n')
        os.chmod(f"{fake}/tail", 0o755)
        return self.box.env(PATH=f"{fake}:{STUBS}:{SYSTEM_PATH}", **JOURNAL_ENDS)

    def test_every_combination_of_options(self):
        journal = ["journalctl", "-u", unit("j")]
        log = server_log("d")
        cases = [
            # options, what follows `journalctl -u UNIT`, what tail gets (it
            # reads the opened log as its standard input: no path)
            ([], ["-f"], ["-f"]),
            (["-n", "50"], ["-n", "50", "-f"], ["-n", "50", "-f"]),
            (["--lines", "3"], ["-n", "3", "-f"], ["-n", "3", "-f"]),
            (["-n", "0"], ["-n", "0", "-f"], ["-n", "0", "-f"]),
            (["--no-follow"], ["-n", "10", "--no-pager"], ["-n", "10"]),
            (["-n", "7", "--no-follow"], ["-n", "7", "--no-pager"], ["-n", "7"]),
            (["--no-follow", "--lines=2"], ["-n", "2", "--no-pager"], ["-n", "2"]),
        ]
        env = self.recording_tail_env()
        for options, journal_options, tail_options in cases:
            with self.subTest(options=options):
                self.box.clear_stub_calls()
                # The stub journalctl ends at once (JOURNAL_ENDS), saying so on stderr.
                self.assertRun(self.box.zarv("logs", "j", *options, env=env), 0, FOLLOWING_JOURNAL.format("j"),
                               None)
                self.assertRun(self.box.zarv("logs", "d", *options, env=env), 0,
                               NOT_SYSTEMD.format("d") + FOLLOWING_LOG_FILE.format(log))
                self.assertEqual(self.box.stub_calls(),
                                 [["sudo", *journal, *journal_options], [*journal, *journal_options],
                                  ["tail", *tail_options]])

    def test_no_follow_prints_the_last_lines_and_ends(self):
        cases = [([], 10), (["-n", "3"], 3), (["-n", "0"], 0), (["-n", "100"], 15)]
        for options, shown in cases:
            with self.subTest(options=options):
                lines = "".join(f"line {i}\n" for i in range(16 - shown, 16))
                self.assertRun(self.box.zarv("logs", "d", "--no-follow", *options), 0,
                               NOT_SYSTEMD.format("d") + FOLLOWING_LOG_FILE.format(server_log("d")) + lines)

    def test_a_count_that_is_not_a_number_is_a_usage_error(self):
        for options in (["-n", "-1"], ["-n", "x"], ["-n"], ["-n", "1.5"]):
            with self.subTest(options=options):
                result = self.box.zarv("logs", "d", *options)
                self.assertEqual(result.returncode, 2, result)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(self.box.stub_calls(), [])
