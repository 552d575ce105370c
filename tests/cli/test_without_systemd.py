"""A host without systemd (a container, where direct mode is the only way):
no /run/systemd/system. Every verb and view of a direct server works as on
a systemd host, and runs no systemctl or journalctl; a systemd-managed
server's verbs say in one line that systemd is not running, and change
nothing; its rows in the views are unknown."""

import json
import os

from exposition import parse
from fixtures import (CONFIG_FILE, DEFAULT_ACSERVER, DIRECT_RESTARTED, DIRECT_RESTARTING, DIRECT_STARTED,
                      DIRECT_STARTING, DIRECT_STOPPED, DIRECT_STOPPING, REMOVE_QUESTION, REMOVED, STATUS_RUNNING,
                      TEMPLATE, add_answers, python_text, server_argv, server_record, standin_record)
from sandbox import SandboxTest, file_state

ABSENT = "systemd が動いていません (/run/systemd/system がありません)。"


class WithoutSystemd(SandboxTest):
    SYSTEMD = False

    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.registry = {"practice": standin_record("practice"), "alpha": server_record("alpha", use_systemd=True)}
        self.box.write_registry(python_text(self.registry))

    def test_a_direct_server_works_and_nothing_asks_systemd(self):
        self.assertRun(self.box.zarv("start", "practice"), 0, DIRECT_STARTING.format("practice") + DIRECT_STARTED)
        [pid] = self.box.wait_for_process(server_argv(self.registry["practice"]))
        status = self.box.zarv("status", "practice")
        self.assertRun(status, 0)
        self.assertTrue(status.stdout.decode().endswith(STATUS_RUNNING.format("practice")), status.stdout)
        for args in (["status", "--all"], ["status", "--all", "--json"], ["status", "--all", "--prometheus"],
                     ["status", "practice", "--json"], ["check", "practice"]):
            with self.subTest(args=args):
                result = self.box.zarv(*args)
                self.assertNotIn(b"systemctl", result.stdout + result.stderr)
        self.assertRun(self.box.zarv("restart", "practice"), 0,
                       DIRECT_RESTARTING.format("practice") + DIRECT_RESTARTED)
        self.assertTrue(self.box.wait_until_gone(pid))
        self.assertRun(self.box.zarv("stop", "practice"), 0, DIRECT_STOPPING.format("practice") + DIRECT_STOPPED)
        self.assertRun(self.box.zarv("remove", "practice", "--yes"), 0,
                       DIRECT_STOPPING.format("practice") + REMOVED.format("practice"))
        self.assertRun(self.box.zarv("add", input=add_answers("again", "/c.ini", "/e.ini")), 0, stderr=b"")
        self.assertEqual(self.box.stub_calls(), [])

    def test_remove_takes_a_schedules_drop_in_away_without_asking_systemd(self):
        # A schedule set while the host ran systemd (an image made there).
        drop_in = "/etc/systemd/system/zarv-restart@practice.timer.d/schedule.conf"
        os.makedirs(os.path.dirname(drop_in))
        with open(drop_in, "w") as f:
            f.write("[Timer]\nOnCalendar=\nOnCalendar=05:00\n")
        self.assertRun(self.box.zarv("remove", "practice", "--yes"), 0,
                       DIRECT_STOPPING.format("practice") + REMOVED.format("practice"))
        self.assertFalse(os.path.lexists(drop_in))
        self.assertEqual(self.box.stub_calls(), [])

    def test_a_systemd_managed_servers_verbs_say_so_and_change_nothing(self):
        before = file_state(CONFIG_FILE)
        not_done = f"❌ {ABSENT}systemd 管理サーバー 'alpha' には何もしていません。\n"
        for args in (["start", "alpha"], ["stop", "alpha"], ["restart", "alpha"], ["enable", "alpha"],
                     ["disable", "alpha"], ["logs", "alpha"], ["remove", "alpha", "--yes"]):
            with self.subTest(args=args):
                self.assertRun(self.box.zarv(*args), 1, not_done)
        # Told ahead as the verbs print it, so that a script (the Ansible
        # module) refuses before it changes anything.
        refused = json.loads(self.box.zarv("check", "--json", "--", "alpha").stdout)["servers"][0]["refusals"]
        self.assertEqual(refused, dict.fromkeys(["start", "restart", "enable", "disable"], not_done.rstrip("\n")))
        self.assertRun(self.box.zarv("add", "--name", "beta", "--cfg", "/c.ini", "--entry", "/e.ini", "--systemd"), 1,
                       f"❌ {ABSENT}systemd 管理のサーバーとしては登録していません。何も変更していません。\n")
        self.assertRun(self.box.zarv("schedule", "alpha", "restart", "05:00"), 1,
                       f"❌ {ABSENT}予定は systemd のタイマーで動きます。何も変更していません。\n")
        self.assertEqual(file_state(CONFIG_FILE), before)
        self.assertFalse(os.path.lexists(TEMPLATE))
        self.assertEqual(self.box.stub_calls(), [])

    def test_the_views_tell_a_systemd_managed_server_unknown(self):
        result = self.box.zarv("status", "alpha")
        self.assertRun(result, 1)
        self.assertTrue(result.stdout.decode().endswith(f"    systemd管理: はい\n❌ {ABSENT}'alpha' の状態は分かりません。\n"),
                        result.stdout.decode())
        one = json.loads(self.box.zarv("status", "alpha", "--json").stdout)
        self.assertEqual((one["state"], one["running"], one["error"]), ("unknown", None, "systemd is not running"))
        table = self.box.zarv("status", "--all")
        self.assertRun(table, 0)
        lines = table.stdout.decode().splitlines()
        self.assertEqual(lines[2].split()[:3], ["alpha", "systemd", "不明"])
        self.assertEqual(lines[3:], [f"⚠️ {ABSENT}systemd 管理サーバーの状態は不明です。"])
        rows = {row["name"]: row for row in json.loads(self.box.zarv("status", "--all", "--json").stdout)["servers"]}
        self.assertEqual((rows["alpha"]["state"], rows["practice"]["state"]), ("unknown", "stopped"))
        metrics = parse(self.box.zarv("status", "--all", "--prometheus").stdout)
        self.assertEqual(metrics["zarv_scrape_error"].by("name"), {"practice": 0, "alpha": 1})
        check = self.box.zarv("check", "alpha").stdout.decode()
        self.assertIn(f"❌ {ABSENT}systemd 管理では起動できません。\n", check)
        self.assertEqual(self.box.stub_calls(), [])

    def test_status_without_a_name_keeps_its_two_lines(self):
        # The two fixed lines run as ever: what they print is theirs.
        result = self.box.zarv("status")
        self.assertRun(result, 0, stderr=None)
        self.assertIn("==== systemd サーバー ====\n", result.stdout.decode())
        self.assertIn("\n==== 手動サーバー ====\n", result.stdout.decode())
        self.assertEqual(self.box.stub_calls(), [["systemctl", "list-units", "--type=service"]])
