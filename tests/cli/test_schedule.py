"""schedule: setting, replacing, clearing and listing schedules (the drop-ins
written, the stub systemctl's calls and their order, systemd-analyze of the
machine judging the expressions), the run that a timer starts (stub systemctl
for systemd-managed servers, real stand-ins for direct ones), and remove
taking a name's timers down first."""

import calendar
import fcntl
import json
import os
import subprocess
import time

from fixtures import (CONFIG_FILE, DEFAULT_ACSERVER, LOCK_WAITING, SYSTEMD_USABLE_NAMES, UNIT_DIR, holder_text, name_lock,
                      python_text, record,
                      schedule_drop_in, schedule_drop_in_text, server_argv, server_record, timer, unit)
from exposition import parse
from sandbox import ZARV, SandboxTest, add_steam_user

TIMER_KEYS = "LoadState,ActiveState,UnitFileState,NextElapseUSecRealtime"
WAITING = "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\nNextElapseUSecRealtime={}"
UNIT_RUNNING = "ActiveState=active\nSubState=running\nNRestarts=0\nExecMainCode=0\nExecMainStatus=0"
NOT_CHANGED = "何も変更していません。"


class ScheduleTest(SandboxTest):
    def setUp(self):
        super().setUp()
        self.registry = {"alpha": server_record("alpha", use_systemd=True), "plain": server_record("plain"),
                         "my server": server_record("my server", use_systemd=True)}
        for name in SYSTEMD_USABLE_NAMES:
            self.registry.setdefault(name, record("c", "e", use_systemd=True))
        self.box.write_registry(python_text(self.registry))

    def schedule(self, *args, **env):
        return self.box.zarv("schedule", *args, env=self.box.env(**{"TZ": "UTC", **env}))

    def systemctl_calls(self):
        """The calls of the stub systemctl, without the program's name."""
        return [call[1:] for call in self.box.stub_calls() if call[0] == "systemctl"]

    def drop_in(self, name, action):
        with open(schedule_drop_in(name, action)) as f:
            return f.read()

    def assertNoScheduleFiles(self):
        self.assertEqual([entry for entry in os.listdir(UNIT_DIR) if entry.startswith("zarv-")], [])


class SetAndClear(ScheduleTest):
    def test_set_writes_the_drop_in_then_reloads_and_enables_the_timer(self):
        # (name, action, expression, how systemd reads it when it differs)
        cases = [("alpha", "restart", "*-*-* 05:00:00 Asia/Tokyo", None),
                 ("alpha", "stop", "Mon..Fri 18:00", "Mon..Fri *-*-* 18:00:00"),
                 ("plain", "start", "daily", "*-*-* 00:00:00")]
        cases += [(name, "restart", "*:0/15", "*-*-* *:00/15:00") for name in SYSTEMD_USABLE_NAMES[1:]]
        for name, action, expression, normalized in cases:
            with self.subTest(name=name, action=action):
                self.box.clear_stub_calls()
                result = self.schedule(name, action, expression,
                                       ZARV_STUB_SHOW=WAITING.format("Tue 2027-01-05 05:00:00 UTC"))
                self.assertRun(result, 0, f"✅ '{name}' の {action} を予定しました: {expression}\n" +
                               (f"    systemd の解釈: {normalized}\n" if normalized else "") +
                               "    次回: 2027-01-05 05:00:00\n",
                               "systemctl daemon-reload: err\nsystemctl enable: err\n")
                self.assertEqual(self.drop_in(name, action), schedule_drop_in_text(expression))
                self.assertEqual(os.stat(schedule_drop_in(name, action)).st_mode & 0o777, 0o644)
                self.assertEqual(self.systemctl_calls(), [
                    ["show", "-p", "LoadState", timer(name, action)],
                    ["daemon-reload"],
                    ["enable", "--now", timer(name, action)],
                    ["show", "-p", TIMER_KEYS, timer(name, action)]])
                self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", "daemon-reload"],
                                                         ["sudo", "systemctl", "enable", "--now", timer(name, action)]])

    def test_the_longest_name_fits_its_drop_in_directory(self):
        name = SYSTEMD_USABLE_NAMES[-1]
        self.assertRun(self.schedule(name, "restart", "05:00"), 0, stderr=None)
        self.assertEqual(len(os.path.basename(os.path.dirname(schedule_drop_in(name, "restart")))), 255)
        self.assertEqual(self.drop_in(name, "restart"), schedule_drop_in_text("05:00"))

    def test_refusals_write_nothing_and_change_nothing(self):
        bad = "❌ カレンダー式 '{}' を systemd が受け付けませんでした (systemd-analyze calendar 終了ステータス 1)。" + NOT_CHANGED + "\n"
        unusable = ("❌ '{}' は systemd のインスタンス名にそのまま使えないため、予定を設定できません"
                    " (使える文字は A-Z a-z 0-9 : _ . - \\ @、ユニット名は 255 バイトまで)。\n")
        def refused(expression):
            # systemd's own reason, passed on as systemd-analyze gives it.
            own = subprocess.run(["systemd-analyze", "calendar", expression], capture_output=True, text=True)
            self.assertNotEqual(own.returncode, 0, expression)
            self.assertTrue(own.stderr, expression)
            return own.stderr.encode()

        # (label, name, expression, environment, status, output, systemd's reason on standard error)
        cases = [
            ("invalid", "alpha", "Mon..Fry 18:00", {}, 1, bad.format("Mon..Fry 18:00"), refused("Mon..Fry 18:00")),
            ("empty", "alpha", "", {}, 1, bad.format(""), refused("")),
            ("unknown zone", "alpha", "05:00 Mars/Olympus", {}, 1, bad.format("05:00 Mars/Olympus"),
             refused("05:00 Mars/Olympus")),
            ("a line of its own", "alpha", "05:00\nUnit=other.service", {}, 1,
             "❌ カレンダー式 '05:00\\x0aUnit=other.service' に制御文字が含まれています。" + NOT_CHANGED + "\n", ""),
            ("a name systemd can't take", "my server", "05:00", {}, 1, unusable.format("my server"), ""),
            ("not registered", "ghost", "05:00", {}, 0, "❌ 'ghost' は登録されていません。\n", ""),
            ("systemd not answering", "alpha", "05:00", {"ZARV_STUB_SHOW_STATUS": "1"}, 1,
             "❌ systemctl show に失敗しました (終了ステータス 1)。" + NOT_CHANGED + "\n", ""),
            ("no timer template", "alpha", "05:00", {"ZARV_STUB_SHOW": "LoadState=not-found"}, 1,
             "❌ タイマー zarv-restart@alpha.timer のテンプレート zarv-restart@.timer が systemd に見つかりません"
             " (zarv のパッケージと scripts/install.sh が入れます)。" + NOT_CHANGED + "\n", ""),
        ]
        for label, name, expression, env, status, output, reason in cases:
            with self.subTest(label):
                self.box.clear_stub_calls()
                result = self.schedule(name, "restart", expression, **env)
                self.assertRun(result, status, output, reason)
                self.assertNoScheduleFiles()
                self.assertEqual(self.box.sudo_calls(), [])

    def test_only_root_changes_schedules(self):
        add_steam_user()
        for args in (["alpha", "restart", "05:00"], ["alpha", "restart", "--clear"]):
            with self.subTest(args=args):
                result = subprocess.run(["runuser", "-u", "steam", "--", ZARV, "schedule", *args], capture_output=True,
                                        env=self.box.env(), cwd="/")
                self.assertRun(result, 1, "❌ /etc/systemd/system に書き込めないため、予定を変更できません。"
                                          "sudo を付けて root で実行してください。\n")
        self.assertNoScheduleFiles()
        self.assertEqual(self.box.stub_calls(), [])

    def test_a_second_call_replaces_the_schedule(self):
        self.assertRun(self.schedule("alpha", "restart", "05:00"), 0, stderr=None)
        self.box.clear_stub_calls()
        result = self.schedule("alpha", "restart", "*-*-* 04:30:00 Asia/Tokyo",
                               ZARV_STUB_SHOW=WAITING.format("Mon 2027-01-04 19:30:00 UTC"))
        self.assertRun(result, 0, "✅ 'alpha' の restart の予定を置き換えました: *-*-* 04:30:00 Asia/Tokyo\n"
                                  "    次回: 2027-01-04 19:30:00\n", None)
        self.assertEqual(self.drop_in("alpha", "restart"), schedule_drop_in_text("*-*-* 04:30:00 Asia/Tokyo"))
        self.assertEqual(os.listdir(os.path.dirname(schedule_drop_in("alpha", "restart"))), ["schedule.conf"])
        self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", "daemon-reload"],
                                                 ["sudo", "systemctl", "enable", "--now", timer("alpha", "restart")]])

    def test_clear_stops_the_timer_before_its_drop_in_goes(self):
        self.assertRun(self.schedule("alpha", "stop", "01:00"), 0, stderr=None)
        self.assertRun(self.schedule("alpha", "start", "18:00"), 0, stderr=None)
        self.box.clear_stub_calls()
        result = self.schedule("alpha", "stop", "--clear", ZARV_STUB_SHOW="LoadState=loaded\nActiveState=active\n"
                                                                           "UnitFileState=enabled")
        self.assertRun(result, 0, "✅ 'alpha' の stop の予定を削除しました。\n",
                       "systemctl disable: err\nsystemctl daemon-reload: err\n")
        self.assertEqual(self.systemctl_calls(), [["show", "-p", "LoadState,ActiveState,UnitFileState",
                                                   timer("alpha", "stop")],
                                                  ["disable", "--now", timer("alpha", "stop")], ["daemon-reload"]])
        self.assertFalse(os.path.exists(os.path.dirname(schedule_drop_in("alpha", "stop"))))
        self.assertEqual(self.drop_in("alpha", "start"), schedule_drop_in_text("18:00"))

    def test_clear_of_what_is_not_there(self):
        # An administrator's own file in the drop-in directory stays, and so
        # does the directory; a timer already stopped is not stopped again.
        self.assertRun(self.schedule("alpha", "restart", "05:00"), 0, stderr=None)
        own = os.path.join(os.path.dirname(schedule_drop_in("alpha", "restart")), "zz-admin.conf")
        with open(own, "w") as f:
            f.write("[Timer]\nRandomizedDelaySec=1\n")
        self.box.clear_stub_calls()
        result = self.schedule("alpha", "restart", "--clear")
        self.assertRun(result, 0, "✅ 'alpha' の restart の予定を削除しました。\n", "systemctl daemon-reload: err\n")
        self.assertEqual(os.listdir(os.path.dirname(own)), ["zz-admin.conf"])
        self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", "daemon-reload"]])
        self.box.clear_stub_calls()
        for name in ("alpha", "ghost"):
            with self.subTest(name=name):
                self.assertRun(self.schedule(name, "restart", "--clear"), 0, f"⚠️ '{name}' の restart の予定はありません。\n")
        self.assertEqual(self.box.sudo_calls(), [])


class Listing(ScheduleTest):
    def setUp(self):
        super().setUp()
        for name, action, expression in [("ghost", "start", "18:00"), ("plain", "stop", "Mon..Fri 01:00"),
                                         ("alpha", "restart", "*-*-* 05:00:00 Asia/Tokyo")]:
            os.makedirs(os.path.dirname(schedule_drop_in(name, action)))
            with open(schedule_drop_in(name, action), "w") as f:
                f.write(schedule_drop_in_text(expression))
        # In the order listed: registry order, then the names no longer registered.
        self.timers = {"ZARV_STUB_SHOW_1": WAITING.format("Tue 2027-01-05 05:00:00 JST"),
                       "ZARV_STUB_SHOW_2": "LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n"
                                           "NextElapseUSecRealtime=",
                       "ZARV_STUB_SHOW_3": "LoadState=not-found\nActiveState=inactive\nUnitFileState=\n"
                                           "NextElapseUSecRealtime="}

    def test_text_in_registry_order_with_each_timers_state(self):
        result = self.schedule(TZ="Asia/Tokyo", **self.timers)
        self.assertRun(result, 0,
                       "名前   操作     カレンダー式               次回                 タイマー\n"
                       "alpha  restart  *-*-* 05:00:00 Asia/Tokyo  2027-01-05 05:00:00  待機中\n"
                       "plain  stop     Mon..Fri 01:00             -                    停止 (inactive)\n"
                       "ghost  start    18:00                      -                    ユニットなし (not-found)\n"
                       "⚠️ 'ghost' は登録されていませんが、予定が残っています (zarv schedule 'ghost' ACTION --clear で削除できます)。\n")
        self.assertEqual(self.systemctl_calls(), [["show", "-p", TIMER_KEYS, timer("alpha", "restart"),
                                                   timer("plain", "stop"), timer("ghost", "start")]])

    def test_json_with_the_next_run_in_iso_8601_and_in_seconds(self):
        result = self.schedule("--json", TZ="Asia/Tokyo", **self.timers)
        self.assertRun(result, 0)
        self.assertEqual(json.loads(result.stdout), {"schedules": [
            {"name": "alpha", "registered": True, "action": "restart", "expression": "*-*-* 05:00:00 Asia/Tokyo",
             "timer": timer("alpha", "restart"), "active": True, "enabled": True, "state": "active",
             "next_run": "2027-01-05T05:00:00+09:00", "next_run_seconds": 1799092800},
            {"name": "plain", "registered": True, "action": "stop", "expression": "Mon..Fri 01:00",
             "timer": timer("plain", "stop"), "active": False, "enabled": False, "state": "inactive",
             "next_run": None, "next_run_seconds": None},
            {"name": "ghost", "registered": False, "action": "start", "expression": "18:00",
             "timer": timer("ghost", "start"), "active": False, "enabled": False, "state": "not-found",
             "next_run": None, "next_run_seconds": None}]})

    def test_one_name_and_none(self):
        result = self.schedule("alpha", "--json", TZ="UTC", ZARV_STUB_SHOW=WAITING.format("Mon 2027-01-04 20:00:00 UTC"))
        [alpha] = json.loads(result.stdout)["schedules"]
        self.assertEqual((alpha["next_run"], alpha["next_run_seconds"]), ("2027-01-04T20:00:00+00:00", 1799092800))
        # (arguments, output)
        cases = [(["my server"], "（'my server' の予定はありません）\n"), (["nobody"], "❌ 'nobody' は登録されていません。\n")]
        for args, output in cases:
            with self.subTest(args=args):
                self.assertRun(self.schedule(*args), 0, output)

    def test_systemd_not_answering(self):
        result = self.schedule("plain", ZARV_STUB_SHOW_STATUS="1")
        self.assertRun(result, 0, "名前   操作  カレンダー式    次回  タイマー\n"
                                  "plain  stop  Mon..Fri 01:00  -     不明\n"
                                  "⚠️ systemctl show に失敗したため、タイマーの状態は不明です。\n")
        result = self.schedule("plain", "--json", ZARV_STUB_SHOW_STATUS="1")
        [plain] = json.loads(result.stdout)["schedules"]
        self.assertEqual([plain[key] for key in ("active", "enabled", "state", "next_run")], [None] * 4)


class InTheViews(ScheduleTest):
    """status NAME, status --all, their JSON and the metrics show each
    name's schedules, and a timer that does not run."""

    def test_the_views_show_the_schedules_and_their_next_runs(self):
        next_run = "Tue 2027-01-05 05:00:00 UTC"
        next_epoch = calendar.timegm((2027, 1, 5, 5, 0, 0))
        for name, action, expression in (("alpha", "restart", "*-*-* 05:00:00"), ("plain", "stop", "daily")):
            self.assertRun(self.schedule(name, action, expression, ZARV_STUB_SHOW=WAITING.format(next_run)), 0,
                           stderr=None)
        waiting = self.box.env(TZ="UTC", ZARV_STUB_SHOW=WAITING.format(next_run))
        self.assertIn("    予定 restart: *-*-* 05:00:00  次回: 2027-01-05 05:00:00\n",
                      self.box.zarv("status", "alpha", env=waiting).stdout.decode())
        one = json.loads(self.box.zarv("status", "plain", "--json", env=waiting).stdout)
        self.assertEqual([(s["action"], s["expression"], s["active"], s["next_run_seconds"]) for s in one["schedules"]],
                         [("stop", "daily", True, next_epoch)])
        rows = {row["name"]: row for row in
                json.loads(self.box.zarv("status", "--all", "--json", env=waiting).stdout)["servers"]}
        self.assertEqual(rows["plain"]["schedules"], one["schedules"])
        self.assertEqual(rows["my server"]["schedules"], [])
        table = self.box.zarv("status", "--all", env=waiting).stdout.decode().splitlines()
        self.assertEqual(table[0].split()[-1], "予定")
        self.assertEqual([line.split()[-1] for line in table[1:3]], ["restart", "stop"])
        metrics = parse(self.box.zarv("status", "--all", "--prometheus", env=waiting).stdout)
        self.assertEqual(metrics["zarv_server_next_scheduled_seconds"].values(name="alpha", action="restart"), [next_epoch])
        self.assertEqual(metrics["zarv_server_schedule_active"].values(name="plain", action="stop"), [1])
        # A timer stopped by hand (the stub's unit that nothing started) is told.
        stopped = self.box.env(TZ="UTC")
        out = self.box.zarv("status", "alpha", env=stopped).stdout.decode()
        self.assertIn("    予定 restart: *-*-* 05:00:00  タイマー: 停止 (inactive)\n"
                      "⚠️ 予定 restart のタイマー zarv-restart@alpha.timer が動いていません (停止 (inactive))。"
                      "zarv schedule 'alpha' restart '*-*-* 05:00:00' で設定し直せます。\n", out)
        metrics = parse(self.box.zarv("status", "--all", "--prometheus", env=stopped).stdout)
        self.assertEqual(metrics["zarv_server_schedule_active"].values(name="alpha", action="restart"), [0])
        self.assertEqual(metrics["zarv_server_next_scheduled_seconds"].values(name="alpha"), [])


class Remove(ScheduleTest):
    def test_remove_takes_the_timers_down_before_the_server(self):
        for action in ("restart", "stop"):
            self.assertRun(self.schedule("alpha", action, "05:00"), 0, stderr=None)
        self.box.clear_stub_calls()
        # The stop timer was stopped and disabled by hand; nothing is left of start's.
        timers = {"ZARV_STUB_SHOW_1": "LoadState=loaded\nActiveState=active\nUnitFileState=enabled",
                  "ZARV_STUB_SHOW_2": "LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled",
                  "ZARV_STUB_SHOW_3": "LoadState=bad-setting\nActiveState=inactive\nUnitFileState=disabled"}
        result = self.box.zarv("remove", "--yes", "alpha", env=self.box.env(**timers))
        self.assertRun(result, 0, "🛑 'alpha' の予定 (restart, stop) のタイマーを止めて削除します...\n"
                                  "🛑 systemd サーバー 'alpha' を停止し、自動起動を無効にします...\n"
                                  "systemctl disable: out\n✅ 'alpha' の登録を削除しました。\n", None)
        self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", "disable", "--now", timer("alpha", "restart")],
                                                 ["sudo", "systemctl", "daemon-reload"],
                                                 ["sudo", "systemctl", "disable", "--now", unit("alpha")]])
        self.assertNoScheduleFiles()
        # Registered again, it starts with no schedule.
        self.box.write_registry(python_text(self.registry))
        self.assertRun(self.schedule("alpha"), 0, "（'alpha' の予定はありません）\n")

    def test_a_failed_timer_stop_keeps_the_registration(self):
        self.assertRun(self.schedule("plain", "stop", "05:00"), 0, stderr=None)
        self.box.clear_stub_calls()
        result = self.box.zarv("remove", "--yes", "plain", env=self.box.env(
            ZARV_STUB_FAIL="disable=1", ZARV_STUB_SHOW_2="LoadState=loaded\nActiveState=active\nUnitFileState=enabled"))
        self.assertRun(result, 1, "🛑 'plain' の予定 (stop) のタイマーを止めて削除します...\n"
                                  "❌ systemctl disable --now に失敗しました (終了ステータス 1)。\n", None)
        self.assertIn("plain", json.loads(self.box.read_registry()))
        self.assertEqual(self.drop_in("plain", "stop"), schedule_drop_in_text("05:00"))

    def test_a_name_without_a_schedule_asks_systemd_nothing_more(self):
        result = self.box.zarv("remove", "--yes", "alpha")
        self.assertRun(result, 0, stderr=None)
        self.assertEqual(self.systemctl_calls(), [["disable", "--now", unit("alpha")]])


class ScheduledRuns(ScheduleTest):
    """What zarv-ACTION@NAME.service runs when its timer fires."""

    def run_scheduled(self, name, action, **env):
        return self.box.zarv("schedule", "--run", "--", name, action, env=self.box.env(**env))

    def test_systemd_managed_servers(self):
        not_restarted = "⏰ 予定の再起動: systemd サーバー 'alpha' は稼働していないため、再起動しません (状態: {})。\n"
        # (action, what systemctl show gives, status, output, the sudo calls)
        cases = [
            ("restart", UNIT_RUNNING, 0, "🔄 予定の再起動: systemd サーバー 'alpha' を再起動します...\n"
             "systemctl try-restart: out\n✅ 再起動要求を systemd に送信しました。\n", [["try-restart", unit("alpha")]]),
            ("restart", None, 0, not_restarted.format("inactive (dead)"), []),
            ("restart", "ActiveState=failed\nSubState=failed", 0, not_restarted.format("failed (failed)"), []),
            ("restart", "ActiveState=activating\nSubState=auto-restart", 0,
             not_restarted.format("activating (auto-restart)"), []),
            # Started, and not enabled: the boot start stays as it was.
            ("start", None, 0, "🚀 予定の起動: systemd サーバー 'alpha' を起動します (ブート時の自動起動は変えません)...\n"
             "systemctl start: out\n✅ 起動要求を systemd に送信しました。\n", [["start", unit("alpha")]]),
            ("start", UNIT_RUNNING, 0, "⏰ 予定の起動: systemd サーバー 'alpha' はすでに稼働しています。\n", []),
            ("stop", UNIT_RUNNING, 0, "🛑 予定の停止: systemd サーバー 'alpha' を停止します...\n"
             "systemctl stop: out\n✅ 停止要求を systemd に送信しました。\n", [["stop", unit("alpha")]]),
        ]
        for action, shown, status, output, calls in cases:
            with self.subTest(action=action, shown=shown):
                self.box.clear_stub_calls()
                env = {"ZARV_STUB_SHOW": shown} if shown else {}
                self.assertRun(self.run_scheduled("alpha", action, **env), status, output, None)
                self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", *call] for call in calls])

    def test_refused_runs_fail_the_service(self):
        self.registry["broken"] = {"cfg": "c", "entry": "e"}
        self.box.write_registry(python_text(self.registry))
        # (name, output)
        cases = [("ghost", "❌ 'ghost' は登録されていないため、予定の restart は行いません。\n"),
                 ("broken", "❌ 'broken' の登録内容が不完全なため、予定の restart は行いません。\n")]
        for name, output in cases:
            with self.subTest(name=name):
                self.assertRun(self.run_scheduled(name, "restart"), 1, output)
        self.assertEqual(self.box.sudo_calls(), [])

    def test_direct_servers(self):
        self.box.install_standin(DEFAULT_ACSERVER)
        argv = server_argv(self.registry["plain"])
        self.assertRun(self.run_scheduled("plain", "restart"), 0,
                       "⏰ 予定の再起動: 手動サーバー 'plain' は稼働していないため、再起動しません。\n")
        self.assertEqual(self.box.processes_running(argv), [])
        self.assertRun(self.run_scheduled("plain", "start"), 0,
                       "🚀 予定の起動: 手動サーバー 'plain' を起動中...\n✅ 手動サーバーを起動しました。\n")
        [first] = self.box.wait_for_process(argv)
        with open("/run/zarv/launches.json") as f:
            self.assertEqual(json.load(f)["plain"]["pid"], first)
        self.assertRun(self.run_scheduled("plain", "start"), 0,
                       f"⏰ 予定の起動: 手動サーバー 'plain' はすでに起動しています (PID {first})。\n")
        self.assertRun(self.run_scheduled("plain", "restart"), 0,
                       "🔄 予定の再起動: 手動サーバー 'plain' を再起動中...\n✅ 手動サーバーを再起動しました。\n")
        self.assertTrue(self.box.wait_until_gone(first))
        [second] = self.box.wait_for_process(argv)
        self.assertNotEqual(second, first)
        self.assertRun(self.run_scheduled("plain", "stop"), 0,
                       "🛑 予定の停止: 手動サーバー 'plain' を停止中...\n✅ 手動サーバーを停止しました。\n")
        self.assertTrue(self.box.wait_until_gone(second))

    def test_a_mode_switch_keeps_the_schedule(self):
        self.assertRun(self.schedule("plain", "restart", "05:00"), 0, stderr=None)
        self.registry["plain"] = server_record("plain", use_systemd=True)
        self.box.write_registry(python_text(self.registry))
        self.box.clear_stub_calls()
        self.assertRun(self.run_scheduled("plain", "restart", ZARV_STUB_SHOW=UNIT_RUNNING), 0, stderr=None)
        self.assertEqual(self.box.sudo_calls(), [["sudo", "systemctl", "try-restart", unit("plain")]])
        self.assertEqual(self.drop_in("plain", "restart"), schedule_drop_in_text("05:00"))

    def test_a_run_waits_for_the_names_lock(self):
        self.box.install_standin(DEFAULT_ACSERVER)
        lock_path = name_lock("plain")
        os.makedirs(os.path.dirname(lock_path), mode=0o700)
        with open(lock_path, "w") as lock:
            os.chmod(lock_path, 0o600)
            fcntl.flock(lock, fcntl.LOCK_EX)
            run = subprocess.Popen([ZARV, "schedule", "--run", "--", "plain", "start"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.box.env(), cwd=self.box.scratch)
            # The run says, after a second, whose lock it waits for.
            self.assertEqual(run.stdout.readline().decode(),
                             LOCK_WAITING.format("plain", holder_text(os.getpid())))
            self.assertIsNone(run.poll(), "the run did not wait for the lock")
            self.assertEqual(self.box.processes_running(server_argv(self.registry["plain"])), [])
            fcntl.flock(lock, fcntl.LOCK_UN)
        out, err = run.communicate(timeout=60)
        self.assertEqual((run.returncode, err), (0, b""), out)
        self.box.wait_for_process(server_argv(self.registry["plain"]))


class Usage(ScheduleTest):
    def test_usage_errors(self):
        # (arguments, the parser's reason)
        cases = [
            (["alpha", "restart"], "an action needs a calendar expression, --clear or --run"),
            (["alpha", "reboot", "05:00"], "action: reboot not in {restart,stop,start}"),
            (["alpha", "restart", "05:00", "--clear"], "a calendar expression, --clear and --run exclude one another"),
            (["--clear", "alpha", "restart", "--run"], "a calendar expression, --clear and --run exclude one another"),
            (["--clear"], "--clear and --run need a name and an action"),
            (["--run", "alpha"], "--clear and --run need a name and an action"),
            (["alpha", "restart", "05:00", "--json"], "--json is only for listing schedules"),
        ]
        usage = "usage: zarv schedule [-h] [--json] [--clear] [--run] [name [action [calendar]]]\n"
        for args, reason in cases:
            with self.subTest(args=args):
                self.assertRun(self.schedule(*args), 2, "", usage + f"zarv: error: {reason}\n")
        self.assertNoScheduleFiles()
        self.assertEqual(self.box.stub_calls(), [])
