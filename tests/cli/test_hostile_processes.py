"""Which running processes count as a direct server, against processes that
only look like one: the processes that status NAME (and start's "already
running") sees are exactly those that stop signals, for one table of command
lines: the server's own command line, byte for byte; and a process of another user whose command line is a
registered server's, and which ignores SIGTERM, is not taken for it by
start, restart, stop or add."""

import json
import os
import subprocess
import time

from fixtures import (DEFAULT_ACSERVER, DIRECT_RESTARTED, DIRECT_RESTARTING, DIRECT_STARTED, DIRECT_STARTING,
                      DIRECT_STOPPED, DIRECT_STOPPING, add_answers, record, server_argv, standin_record)
from sandbox import STANDIN, SandboxTest, is_alive

# Shared by the tests and the look-alike processes that run as nobody.
SHARED = "/home/shared"


CFG = "/srv/ac/cfg/server_cfg.ini"
ENTRY = "/srv/ac/cfg/entry_list.ini"


def line(cfg=CFG, entry=ENTRY, ac_server=DEFAULT_ACSERVER):
    return [ac_server, "-c", cfg, "-e", entry]


# (what is registered as cfg, the process's argument vector, whether it is the server)
CASES = [
    ("exact", CFG, line(), True),
    ("a script's interpreter first", CFG, ["/bin/sh"] + line(), True),
    ("an interpreter with an option", CFG, ["/bin/sh", "-e"] + line(), True),
    ("a wrapper of three words", CFG, ["sudo", "-u", "steam"] + line(), True),
    # pkill -f joined the arguments with spaces and took this for the server.
    ("a path with a space, split in two arguments", "/srv/my cfg.ini",
     line(cfg="/srv/my") [:3] + ["cfg.ini", "-e", ENTRY], False),
    ("a control character in a path", "/srv/a\tb.ini", line(cfg="/srv/a\tb.ini"), True),
    ("a longer entry path", CFG, line(entry=ENTRY + ".old"), False),
    ("another executable ending alike", CFG, line(ac_server="/x" + DEFAULT_ACSERVER), False),
    ("another cfg", CFG, line(cfg=CFG + "x"), False),
    ("the executable glued to an earlier word", CFG, ["/bin/sh", "x" + DEFAULT_ACSERVER] + line()[1:], False),
]


class StopAndStatusSeeTheSameProcesses(SandboxTest):
    def test_the_table(self):
        for label, cfg, argv, is_server in CASES:
            with self.subTest(label):
                self.box.write_registry(json.dumps({"m": record(cfg, ENTRY)}))
                process = subprocess.Popen(argv, executable=STANDIN, stdout=subprocess.DEVNULL)
                self.box.pids.append(process.pid)
                self.box.wait_for_process(argv)
                status = self.box.zarv("status", "m")
                self.assertEqual(status.returncode, 0 if is_server else 3, status.stdout.decode())
                self.assertEqual(f"PID {process.pid} " in status.stdout.decode(), is_server)
                self.assertRun(self.box.zarv("stop", "m"), 0)
                try:
                    process.wait(timeout=10 if is_server else 0.5)
                    stopped = True
                except subprocess.TimeoutExpired:
                    stopped = False
                self.assertEqual(stopped, is_server)
                if not stopped:
                    process.kill()
                    process.wait()


class LookAlikes(SandboxTest):
    """A process of another user whose command line is a registered
    server's, and which ignores SIGTERM: not the server."""

    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.rec = standin_record("a")
        self.box.write_registry(json.dumps({"a": self.rec}))
        os.makedirs(SHARED, mode=0o1777)
        os.chmod(SHARED, 0o1777)
        ready = f"{SHARED}/ready"
        code = ("import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
                f"open({ready!r}, 'w').close(); time.sleep(1000) # {DEFAULT_ACSERVER}")
        self.look_alike = self.box.spawn(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                          "/usr/bin/python3", "-c", code, *server_argv(self.rec)[1:]])
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):  # SIGTERM is ignored from then on
            self.assertLess(time.monotonic(), deadline, "the look-alike did not start")
            time.sleep(0.05)

    def test_start_restart_stop_and_add_act_on_the_server_alone(self):
        argv = server_argv(self.rec)
        # Not "already running": the server is started.
        self.assertRun(self.box.zarv("start", "a"), 0, DIRECT_STARTING.format("a") + DIRECT_STARTED)
        [first] = self.box.wait_for_process(argv)
        # The look-alike outlives SIGTERM; restart does not wait for it.
        self.assertRun(self.box.zarv("restart", "a"), 0, DIRECT_RESTARTING.format("a") + DIRECT_RESTARTED)
        self.assertFalse(is_alive(first))
        [second] = self.box.wait_for_process(argv)
        self.assertRun(self.box.zarv("stop", "a"), 0, DIRECT_STOPPING.format("a") + DIRECT_STOPPED)
        self.assertFalse(is_alive(second))
        # Nothing of a's runs with the settings that a new registration replaces.
        result = self.box.zarv("add", input=add_answers("a", "/other/server_cfg.ini", self.rec["entry"]))
        self.assertRun(result, 0)
        self.assertNotIn("⚠️", result.stdout.decode())
        self.assertTrue(is_alive(self.look_alike))
