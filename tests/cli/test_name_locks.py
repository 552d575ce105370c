"""The lock of a registered name under /run/zarv, which start, restart and
remove of a direct server hold: none of them goes on without it. While
another process holds it they wait, say after a second which process that
is, and give up after 60 seconds; when no lock file can be made there (a
/run/zarv that takes no new file), they refuse at once. Either way nothing
is started, stopped or unregistered."""

import json
import os
import signal
import subprocess

from fixtures import (CONFIG_FILE, DEFAULT_ACSERVER, DIRECT_RESTARTING, DIRECT_STARTING, LOCK_GAVE_UP, LOCK_UNAVAILABLE, LOCK_WAITING, NOT_REMOVED, NOT_RESTARTED, NOT_STARTED,
                      holder_text, name_lock, server_argv, standin_record)
from sandbox import ZARV, SandboxTest, file_state, is_alive, mount, wait_until_held

RUN_DIR = "/run/zarv"


class NameLocks(SandboxTest):
    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.records = {"a": standin_record("a"), "idle": standin_record("idle")}
        self.box.write_registry(json.dumps(self.records))

    def running(self, name):
        """Starts the server of `name`; its pid."""
        self.assertRun(self.box.zarv("start", name), 0)
        [pid] = self.box.wait_for_process(server_argv(self.records[name]))
        return pid

    def launch(self, *args):
        run = subprocess.Popen([ZARV, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.box.env(),
                               cwd=self.box.scratch)
        self.box.pids.append(run.pid)
        return run

    # (command line, what it prints before it takes the lock, what it says
    # it did not do); "a" runs, "idle" does not.
    COMMANDS = [
        (["start", "idle"], DIRECT_STARTING.format("idle"), NOT_STARTED),
        (["restart", "a"], DIRECT_RESTARTING.format("a"), NOT_RESTARTED),
        (["remove", "--yes", "a"], "", NOT_REMOVED),
    ]

    def assertNothingChanged(self, pid, registry):
        self.assertTrue(is_alive(pid))
        self.assertEqual(self.box.processes_running(server_argv(self.records["a"])), [pid])
        self.assertEqual(self.box.processes_running(server_argv(self.records["idle"])), [])
        self.assertEqual(file_state(CONFIG_FILE), registry)

    def test_a_lock_held_throughout_is_named_and_given_up_on(self):
        pid = self.running("a")
        registry = file_state(CONFIG_FILE)
        # Another holder of both names' locks, with an escape sequence in its
        # command line, which the lines show escaped.
        holders = {name: holder_text(self.box.hold_flock(name_lock(name), "\x1b[2J")) for name in ("a", "idle")}
        self.assertIn("\\x1b[2J)", holders["a"])
        # The three wait side by side, for the one bound of them all.
        runs = [(self.launch(*args), args, head, not_done) for args, head, not_done in self.COMMANDS]
        for run, args, head, _ in runs:
            with self.subTest(args[0]):
                # The line that names the holder comes while it waits.
                lines = [run.stdout.readline().decode() for _ in range(2 if head else 1)]
                self.assertEqual("".join(lines), head + LOCK_WAITING.format(args[-1], holders[args[-1]]))
                self.assertIsNone(run.poll())
        for run, args, _, not_done in runs:
            with self.subTest(args[0]):
                out, err = run.communicate(timeout=120)
                self.assertEqual((run.returncode, out.decode(), err),
                                 (1, LOCK_GAVE_UP.format(args[-1], holders[args[-1]], not_done), b""))
        self.assertNothingChanged(pid, registry)

    def test_a_stopped_zarv_that_holds_the_lock_is_named_and_waited_for(self):
        # The server takes 3 seconds to stop: restart holds the name's lock
        # meanwhile, and is stopped there.
        self.records["a"] = standin_record("a", "stop_seconds=3")
        pid = self.running("a")
        restart = self.launch("restart", "a")
        self.assertEqual(wait_until_held(name_lock("a")), restart.pid)
        os.kill(restart.pid, signal.SIGSTOP)
        start = self.launch("start", "a")
        self.assertEqual(start.stdout.readline().decode(), DIRECT_STARTING.format("a"))
        self.assertEqual(start.stdout.readline().decode(), LOCK_WAITING.format("a", holder_text(restart.pid)))
        os.kill(restart.pid, signal.SIGCONT)
        restart.communicate(timeout=60)
        self.assertEqual(restart.returncode, 0)
        # Once the restart let go, start went on, and found its new server.
        [new] = self.box.wait_for_process(server_argv(self.records["a"]))
        self.assertNotEqual(new, pid)
        out, err = start.communicate(timeout=60)
        self.assertEqual((start.returncode, out.decode(), err),
                         (0, f"⚠️ 手動サーバー 'a' はすでに起動しています (PID {new})。\n", b""))

    def test_no_lock_file_no_start_restart_or_remove(self):
        pid = self.running("a")
        registry = file_state(CONFIG_FILE)
        # A /run/zarv that takes no new file: its own directory is the one
        # inode it may have.
        mount("-t", "tmpfs", "-o", "nr_inodes=1,mode=0700", "tmpfs", RUN_DIR)
        for args, head, not_done in self.COMMANDS:
            with self.subTest(args[0]):
                name = args[-1]
                reason = f"cannot open {name_lock(name)}: No space left on device"
                self.assertRun(self.box.zarv(*args), 1, head + LOCK_UNAVAILABLE.format(name, reason, not_done))
                self.assertNothingChanged(pid, registry)
        # Starts at once: none goes on without the lock.
        starts = [self.launch("start", "idle") for _ in range(20)]
        for start in starts:
            out, err = start.communicate(timeout=60)
            self.assertEqual(start.returncode, 1, (out, err))
        self.assertNothingChanged(pid, registry)
