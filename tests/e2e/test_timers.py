"""Schedules on the box's real systemd: `zarv schedule` with a calendar of
every 15 seconds, the shipped zarv-ACTION@.timer and .service templates, and
what each scheduled run did; then the schedules systemd plans against
`zarv schedule`'s listing, and `remove` taking a name's timers away. (The
file's name sorts after the systemd tests, which must write the unit
template first.)"""

import datetime
import json
import unittest

import box
from fixtures import SCHEDULE_ACTIONS, UNIT_DIR, server_argv, server_record, timer, unit

EVERY_15_SECONDS = "*:*:0/15"
# A systemd-managed server whose name holds what systemd escapes in other
# places (%I would turn its "\x2d" into "-", its "-" into "/").
RESTARTED = "tick-a.b:c@d\\x2de"
STAYS_STOPPED = "tick-stopped"
STARTED = "tick-boot"
DIRECT_STOPPED = "tick-direct"
DIRECT_STARTED = "tick-direct-start"
# (name, systemd-managed, running before, the action scheduled)
SERVERS = [(RESTARTED, True, True, "restart"), (STAYS_STOPPED, True, False, "restart"),
           (STARTED, True, False, "start"), (DIRECT_STOPPED, False, True, "stop"),
           (DIRECT_STARTED, False, False, "start")]

before = {}


def register(name, use_systemd):
    rec = server_record(name, use_systemd=use_systemd)
    box.write_file(rec["cfg"], f"[SERVER]\nNAME={name}\n")
    box.write_file(rec["entry"], "[CAR_0]\n")
    result = box.add_server(name, rec["cfg"], rec["entry"], use_systemd=use_systemd)
    if result.returncode != 0:
        raise AssertionError(f"registering {name} failed:\n{result.stdout}{result.stderr}")
    return rec


def zarv_ok(*args):
    result = box.zarv(*args)
    if result.returncode != 0 or "zarv:" in result.stderr:
        raise AssertionError(f"zarv {' '.join(args)} failed:\n{result.stdout}{result.stderr}")
    return result


def has_run(service):
    """Whether the oneshot service ran to its end at least once."""
    shown = box.run("systemctl", "show", "-p", "ActiveState,ExecMainExitTimestampMonotonic", service).stdout
    properties = dict(line.split("=", 1) for line in shown.splitlines())
    return properties["ExecMainExitTimestampMonotonic"] != "0" and properties["ActiveState"] in ("inactive", "failed")


def journal(service):
    return box.run("journalctl", "-u", service, "-o", "cat", "--no-pager").stdout


def setUpModule():
    for name, use_systemd, running, _ in SERVERS:
        rec = register(name, use_systemd)
        if running:
            zarv_ok("start", name)
            before[name] = box.wait_until(lambda: box.pids_running(server_argv(rec)), f"{name} runs")
    # A scheduled start of a systemd-managed server leaves its boot start
    # as it was: here, off.
    box.run("systemctl", "disable", unit(STARTED))
    for name, _, _, action in SERVERS:
        zarv_ok("schedule", name, action, EVERY_15_SECONDS)
    for name, _, _, action in SERVERS:
        box.wait_until(lambda: has_run(f"zarv-{action}@{name}.service"), f"the scheduled {action} of {name} ran")
    for name, _, _, action in SERVERS:
        zarv_ok("schedule", name, action, "--clear")


def tearDownModule():
    for name, _, _, _ in SERVERS:
        box.zarv("remove", "--yes", name)


class ScheduledRuns(unittest.TestCase):
    def test_a_running_systemd_server_is_restarted(self):
        pid = int(box.unit_property(unit(RESTARTED), "MainPID"))
        self.assertEqual(box.unit_property(unit(RESTARTED), "ActiveState"), "active")
        self.assertNotIn(pid, before[RESTARTED] + [0])
        self.assertEqual(box.pids_running(server_argv(server_record(RESTARTED, use_systemd=True))), [pid])
        self.assertIn("🔄 予定の再起動: systemd サーバー 'tick-a.b:c@d\\x2de' を再起動します...",
                      journal(f"zarv-restart@{RESTARTED}.service"))

    def test_a_stopped_systemd_server_stays_stopped_and_the_journal_says_why(self):
        self.assertEqual(box.unit_property(unit(STAYS_STOPPED), "ActiveState"), "inactive")
        self.assertIn(f"⏰ 予定の再起動: systemd サーバー '{STAYS_STOPPED}' は稼働していないため、再起動しません",
                      journal(f"zarv-restart@{STAYS_STOPPED}.service"))
        self.assertEqual(box.unit_property(f"zarv-restart@{STAYS_STOPPED}.service", "Result"), "success")

    def test_a_scheduled_start_leaves_the_unit_disabled_for_boot(self):
        self.assertEqual(box.unit_property(unit(STARTED), "ActiveState"), "active")
        self.assertEqual(box.run("systemctl", "is-enabled", unit(STARTED), check=False).stdout.strip(), "disabled")

    def test_a_direct_servers_scheduled_stop(self):
        [pid] = before[DIRECT_STOPPED]
        box.wait_until(lambda: not box.pids_running(server_argv(server_record(DIRECT_STOPPED))), "it stopped")
        self.assertIn("✅ 手動サーバーを停止しました。", journal(f"zarv-stop@{DIRECT_STOPPED}.service"))
        self.assertEqual(box.run("ps", "-p", str(pid), check=False).returncode, 1)

    def test_a_direct_server_started_by_a_timer_outlives_its_service(self):
        service = f"zarv-start@{DIRECT_STARTED}.service"
        self.assertEqual(box.unit_property(service, "ActiveState"), "inactive")
        [pid] = box.pids_running(server_argv(server_record(DIRECT_STARTED)))
        self.assertEqual(box.process_user(pid), "steam")
        # zarv takes it for the direct server it is, not for a unit's process
        # or for what another registration left.
        status = json.loads(box.zarv("status", DIRECT_STARTED, "--json").stdout)
        self.assertEqual((status["running"], [p["pid"] for p in status["processes"]], status["leftover"]),
                         (True, [pid], None))
        zarv_ok("stop", DIRECT_STARTED)
        box.wait_until(lambda: not box.pids_running(server_argv(server_record(DIRECT_STARTED))), "it stopped")

    def test_cleared_schedules_leave_no_timer(self):
        for name, _, _, action in SERVERS:
            with self.subTest(name=name):
                self.assertFalse(box.path_exists(f"{UNIT_DIR}/{timer(name, action)}.d"))
                self.assertEqual(box.unit_property(timer(name, action), "ActiveState"), "inactive")


NAMED = "tick-planned"
PLANNED = {"restart": "*-*-* 05:00:00 Asia/Tokyo", "stop": "Mon..Fri 18:00", "start": "*-*-* 07:30"}


class Planned(unittest.TestCase):
    """Schedules that wait, as zarv and systemd each show them."""

    @classmethod
    def setUpClass(cls):
        register(NAMED, True)
        for action, expression in PLANNED.items():
            zarv_ok("schedule", NAMED, action, expression)

    @classmethod
    def tearDownClass(cls):
        box.zarv("remove", "--yes", NAMED)

    def test_list_timers_agrees_with_zarv_schedule(self):
        listed = json.loads(zarv_ok("schedule", NAMED, "--json").stdout)["schedules"]
        self.assertEqual([(s["action"], s["expression"], s["active"], s["enabled"]) for s in listed],
                         [(action, PLANNED[action], True, True) for action in SCHEDULE_ACTIONS])
        lines = box.run("systemctl", "list-timers", "--no-legend", "--no-pager", f"zarv-*@{NAMED}.timer").stdout
        # NEXT (weekday, date, time, zone), LEFT ..., UNIT, ACTIVATES
        planned = {}
        for line in lines.splitlines():
            fields = line.split()
            next_run = datetime.datetime.strptime(" ".join(fields[1:3]) + " +0000", "%Y-%m-%d %H:%M:%S %z")
            self.assertEqual(fields[3], "UTC", line)  # the box's zone
            planned[fields[-2]] = (int(next_run.timestamp()), fields[-1])
        self.assertEqual(planned, {timer(NAMED, s["action"]): (s["next_run_seconds"],
                                                                f"zarv-{s['action']}@{NAMED}.service")
                                   for s in listed})
        for schedule in listed:
            with self.subTest(action=schedule["action"]):
                self.assertEqual(datetime.datetime.fromisoformat(schedule["next_run"]).timestamp(),
                                 schedule["next_run_seconds"])
        # In Tokyo, 05:00 is 20:00 UTC.
        self.assertEqual(datetime.datetime.fromtimestamp(listed[0]["next_run_seconds"], datetime.timezone.utc).hour, 20)
        self.assertEqual(box.unit_property(timer(NAMED, "restart"), "AccuracyUSec"), "1s")
        self.assertEqual(box.unit_property(timer(NAMED, "restart"), "Persistent"), "no")

    def test_a_timer_stopped_by_hand_is_shown_as_such(self):
        box.run("systemctl", "stop", timer(NAMED, "stop"))
        self.addCleanup(box.run, "systemctl", "start", timer(NAMED, "stop"))
        text = zarv_ok("schedule", NAMED).stdout
        [line] = [line for line in text.splitlines() if line.split()[1:2] == ["stop"]]
        self.assertTrue(line.endswith(" -                    停止 (inactive)"), text)
        [stop] = [s for s in json.loads(zarv_ok("schedule", NAMED, "--json").stdout)["schedules"] if s["action"] == "stop"]
        self.assertEqual((stop["active"], stop["state"], stop["next_run"]), (False, "inactive", None))

    def test_remove_leaves_no_timer_or_drop_in(self):
        name = "tick-removed"
        register(name, True)
        for action, expression in PLANNED.items():
            zarv_ok("schedule", name, action, expression)
        result = zarv_ok("remove", "--yes", name)
        self.assertIn(f"🛑 '{name}' の予定 (restart, stop, start) のタイマーを止めて削除します...", result.stdout)
        for action in SCHEDULE_ACTIONS:
            with self.subTest(action=action):
                self.assertFalse(box.path_exists(f"{UNIT_DIR}/{timer(name, action)}.d"))
                self.assertFalse(box.path_exists(f"{UNIT_DIR}/timers.target.wants/{timer(name, action)}"))
                self.assertEqual(box.unit_property(timer(name, action), "ActiveState"), "inactive")
        active = box.run("systemctl", "list-timers", "--no-legend", "--no-pager", f"zarv-*@{name}.timer").stdout
        self.assertEqual(active, "")
        # Registered again, it has no schedule.
        register(name, True)
        self.addCleanup(box.zarv, "remove", "--yes", name)
        self.assertEqual(zarv_ok("schedule", name).stdout, f"（'{name}' の予定はありません）\n")
