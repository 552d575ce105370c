"""Which running processes count as a direct server: the processes that
status NAME (and start's "already running") sees are exactly those that
stop's pkill signals, for one table of command lines."""

import json
import subprocess

from fixtures import DEFAULT_ACSERVER, record
from sandbox import STANDIN, SandboxTest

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
    ("a path with a space, split in two arguments", "/srv/my cfg.ini",
     line(cfg="/srv/my") [:3] + ["cfg.ini", "-e", ENTRY], True),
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
