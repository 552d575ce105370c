"""Direct servers: real processes started and stopped by zarv itself."""

import unittest

import box
from fixtures import DIRECT_STOPPED, FOLLOWING_LOG_FILE, SHARED_LOG, registered, server_argv, server_log, server_record
from terminal import CTRL_C, on_terminal

# One name is the start of the other, so a stop that matched loosely would
# reach both servers.
NAMES = ("gt", "gt3")
RECORDS = {name: server_record(name) for name in NAMES}


class DirectServersTest(unittest.TestCase):
    """Both registered once, through `zarv add`, on the default executable."""

    @classmethod
    def setUpClass(cls):
        for name, rec in RECORDS.items():
            box.write_file(rec["cfg"], f"[SERVER]\nNAME={name}\n")
            box.write_file(rec["entry"], "[CAR_0]\n")
            result = box.add_server(name, rec["cfg"], rec["entry"], use_systemd=False)
            if result.returncode != 0 or not result.stdout.endswith(registered(name, False)):
                raise AssertionError(f"registering {name} failed:\n{result.stdout}{result.stderr}")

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


if __name__ == "__main__":
    unittest.main()
