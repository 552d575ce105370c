"""What a registration in the other mode left under a name: a direct server
still running after the name became systemd-managed, a unit still enabled or
active after it became direct. status shows it, stop ends it."""

import json

from fixtures import DEFAULT_ACSERVER, record, server_argv, server_record, unit
from sandbox import SandboxTest, is_alive

ENABLED_RUNNING = "ActiveState=active\nUnitFileState=enabled"


class DirectLeftUnderSystemd(SandboxTest):
    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        direct = server_record("p")
        self.box.write_registry(json.dumps({"p": direct}))
        self.assertRun(self.box.zarv("start", "p"), 0)
        [self.pid] = self.box.wait_for_process(server_argv(direct))
        # Registered again, now systemd-managed.
        self.box.write_registry(json.dumps({"p": record("c", "e", use_systemd=True)}))

    def test_status_shows_it_and_stop_ends_it(self):
        result = self.box.zarv("status", "p")
        self.assertRun(result, 3)
        out = result.stdout.decode()
        self.assertIn(f"    以前の手動サーバー: PID {self.pid}  ユーザー: root  開始時刻: ", out)
        self.assertIn(f"⚠️ 以前の手動登録で起動したサーバー (PID {self.pid}) が稼働中です。zarv stop 'p' で停止します。\n"
                      "⚠️ 'p' は稼働していません。\n", out)
        overview = json.loads(self.box.zarv("status", "--all", "--json").stdout)["servers"][0]
        # The leftover is no process of the unit's: it is told as what it is.
        self.assertEqual((overview["state"], overview["pids"]), ("stopped", []))
        self.assertEqual(overview["leftover"], {"kind": "direct", "pids": [self.pid], "pid": self.pid, "user": "root",
                                                "unit": None, "active_state": None, "enabled": None})

        self.assertRun(self.box.zarv("stop", "p"), 0,
                       "🛑 systemd サーバー 'p' を停止します...\nsystemctl stop: out\n"
                       f"🛑 以前の手動サーバー 'p' (PID {self.pid}) を停止中...\n✅ 停止要求を systemd に送信しました。\n",
                       "systemctl stop: err\n")
        self.assertTrue(self.box.wait_until_gone(self.pid))
        self.assertNotIn("以前の手動", self.box.zarv("status", "p").stdout.decode())

    def test_restart_ends_it_before_the_unit_starts(self):
        result = self.box.zarv("restart", "p")
        self.assertRun(result, 0, "🔄 systemd サーバー 'p' を再起動します...\n"
                                  f"🛑 以前の手動サーバー 'p' (PID {self.pid}) を停止中...\nsystemctl restart: out\n"
                                  "✅ 再起動要求を systemd に送信しました。\n", "systemctl restart: err\n")
        self.assertFalse(is_alive(self.pid))


class UnitLeftUnderDirect(SandboxTest):
    def setUp(self):
        super().setUp()
        self.box.write_registry(json.dumps({"s": server_record("s")}))

    def test_status_shows_it_with_its_boot_start(self):
        result = self.box.zarv("status", "s", env=self.box.env(ZARV_STUB_SHOW=ENABLED_RUNNING))
        self.assertRun(result, 3)
        out = result.stdout.decode()
        self.assertIn(f"    以前の systemd 登録のユニット: {unit('s')}  状態: active  ブート時の自動起動: 有効 (enabled)\n", out)
        self.assertIn(f"⚠️ 以前の systemd 登録のユニット {unit('s')} が残っています。zarv stop 's' で停止し、"
                      "自動起動を無効にします。\n", out)
        result = self.box.zarv("status", "--all", env=self.box.env(ZARV_STUB_SHOW=ENABLED_RUNNING))
        row = result.stdout.decode().splitlines()[1].split()
        self.assertEqual(row[:4], ["s", "手動", "停止", "有効"])  # the boot column is the unit's

    def test_stop_when_systemd_cannot_be_asked(self):
        # The direct server is stopped all the same; that a unit may be left is said.
        result = self.box.zarv("stop", "s", env=self.box.env(ZARV_STUB_FAIL="show=1"))
        self.assertRun(result, 0, "🛑 手動サーバー 's' を停止中...\n"
                                  f"⚠️ systemctl show に失敗しました (終了ステータス 1)。ユニット {unit('s')} が残っているか確認できません。\n"
                                  "✅ 手動サーバーを停止しました。\n", "systemctl: show failed (stub)\n")
        self.assertEqual(self.box.sudo_calls(), [])

    def test_stop_disables_it(self):
        # (what systemctl show gives, whether the unit is stopped and disabled)
        for shown, disabled in [(ENABLED_RUNNING, True), ("ActiveState=inactive\nUnitFileState=enabled", True),
                                ("ActiveState=inactive\nUnitFileState=disabled", False)]:
            with self.subTest(shown):
                self.box.clear_stub_calls()
                result = self.box.zarv("stop", "s", env=self.box.env(ZARV_STUB_SHOW=shown))
                left = (f"🛑 systemd ユニット {unit('s')} が残っているため、停止し、自動起動を無効にします...\n"
                        "systemctl disable: out\n")
                self.assertRun(result, 0, "🛑 手動サーバー 's' を停止中...\n" + (left if disabled else "") +
                               "✅ 手動サーバーを停止しました。\n", None)
                self.assertEqual(self.box.sudo_calls(),
                                 [["sudo", "systemctl", "disable", "--now", unit("s")]] if disabled else [])
