"""Direct servers: real processes started and stopped by zarv itself."""

import unittest

import box

# One name is the start of the other, so a stop that matched loosely would
# reach both servers.
NAMES = ("gt", "gt3")


def server_dir(name):
    return f"{box.GAME_DIR}/servers/{name}"


def server_argv(name):
    cfg_dir = f"{server_dir(name)}/cfg"
    return [box.DEFAULT_ACSERVER, "-c", f"{cfg_dir}/server_cfg.ini", "-e", f"{cfg_dir}/entry_list.ini"]


class DirectServersTest(unittest.TestCase):
    """Both registered once, through `zarv add`, on the default executable."""

    @classmethod
    def setUpClass(cls):
        for name in NAMES:
            argv = server_argv(name)
            box.write_file(argv[2], f"[SERVER]\nNAME={name}\n")
            box.write_file(argv[4], "[CAR_0]\n")
            result = box.add_server(name, argv[2], argv[4], use_systemd=False)
            if result.returncode != 0 or "systemd 管理: 無効" not in result.stdout:
                raise AssertionError(f"registering {name} failed:\n{result.stdout}{result.stderr}")

    def start_server(self, name):
        result = box.zarv("start", name)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.addCleanup(box.zarv, "stop", name)
        pids = box.wait_until(lambda: box.pids_running(server_argv(name)), f"{name} runs")
        self.assertEqual(len(pids), 1)
        return pids[0]

    def test_stop_ends_only_the_named_server(self):
        self.start_server("gt")
        other = self.start_server("gt3")

        result = box.zarv("stop", "gt")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("✅ 手動サーバーを停止しました。", result.stdout)
        box.wait_until(lambda: not box.pids_running(server_argv("gt")), "gt has ended")
        self.assertEqual(box.pids_running(server_argv("gt3")), [other])

    def test_logs_follows_the_server_log_until_ctrl_c(self):
        log = f"{server_dir('gt')}/logs/server.log"
        box.write_file(log, "gt: first line\n")
        box.write_file(f"{box.GAME_DIR}/logs/server.log", "shared log\n")

        session = box.TerminalSession("zarv", "logs", "gt")
        self.addCleanup(session.close)
        shown = session.wait_for(f"📜 ログファイル: {log}")
        shown = session.wait_for("gt: first line", after=shown)
        box.write_file(log, "gt: written while followed\n", append=True)
        session.wait_for("gt: written while followed", after=shown)
        session.press(box.CTRL_C)
        self.assertEqual(session.finish(), "exit 0", session.screen)
        self.assertNotIn("shared log", session.screen)
        self.assertNotIn("zarv:", session.screen)


if __name__ == "__main__":
    unittest.main()
