"""What runs is what zarv shows, on a real systemd: the leftovers of both mode
switches (shown, and reached by stop and remove), a unit whose child process
holds the ports, the last exit of a server that systemd restarted, crash
loops told from runs that really were short."""

import json
import time
import unittest

import box
from fixtures import DIRECT_STOPPING, REMOVE_QUESTION, REMOVED, registered, server_argv, server_record, unit

# The journal's time of a run's end, as status shows it: local time.
LAST_EXIT_FROM_JOURNAL = r"    最後の終了: シグナル SIGKILL \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d、ジャーナルより\)"


def write_files(name, ports=None, standin=""):
    """The server's files at the template's fixed paths (a direct record of
    server_record(name) runs the same command line)."""
    rec = server_record(name)
    box.write_game_config(rec, name, ports, standin)
    return rec


def register(name, use_systemd):
    rec = server_record(name)
    result = box.add_server(name, rec["cfg"], rec["entry"], use_systemd=use_systemd)
    if not result.stdout.endswith(registered(name, use_systemd)):
        raise AssertionError(f"registering {name} failed:\n{result.stdout}{result.stderr}")
    return result


def main_pid(name):
    """The unit's main process while the unit is active, else 0."""
    if box.unit_property(unit(name), "ActiveState") != "active":
        return 0
    return int(box.unit_property(unit(name), "MainPID"))


def status_json(name):
    return json.loads(box.zarv("status", name, "--json").stdout)


def overview_row(name):
    [row] = [s for s in json.loads(box.zarv("status", "--all", "--json").stdout)["servers"] if s["name"] == name]
    return row


class WhatRunsTest(unittest.TestCase):
    def assertRan(self, result, status=0):
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        self.assertNotIn("zarv:", result.stderr)

    def stop_unit_at_the_end(self, name):
        self.addCleanup(box.run, "systemctl", "disable", "--now", unit(name), check=False)


class SystemdToDirectTest(WhatRunsTest):
    """A running, enabled unit whose name is registered again as a direct
    server with the very same command line."""

    NAME = "switch-sd"

    def test_status_and_stop_reach_the_unit(self):
        write_files(self.NAME, (48100, 48101, 48181))
        register(self.NAME, True)
        self.stop_unit_at_the_end(self.NAME)
        self.assertRan(box.zarv("start", self.NAME))
        pid = box.wait_until(lambda: main_pid(self.NAME), "the unit runs the server")
        box.wait_until(lambda: overview_row(self.NAME)["ports"][0]["held_by"] == "server", "the server holds its ports")

        add = register(self.NAME, False)
        self.assertIn(f"⚠️ 以前の systemd 登録のユニット {unit(self.NAME)} はブート時の自動起動が有効 (enabled)、"
                      f"稼働中 (active)のままです。zarv stop '{self.NAME}' でこのユニットも停止し、自動起動を無効にします"
                      " (手動で起動する前に実行してください)。\n", add.stdout)

        # The unit's process runs the direct record's command line, and still
        # it is the unit's, not a direct server: what it holds, it holds as
        # what the former registration left.
        result = box.zarv("status", self.NAME)
        self.assertRan(result, 3)
        self.assertIn("    プロセス: なし\n"
                      f"    以前の systemd 登録のユニット: {unit(self.NAME)}  状態: active  "
                      f"ブート時の自動起動: 有効 (enabled)  PID {pid}\n", result.stdout)
        self.assertIn(f"    ポート UDP_PORT (UDP 48100): 以前の登録のサーバーが使用中 (PID {pid} (acServer))\n",
                      result.stdout)
        self.assertNotIn("同じコマンドライン", result.stdout)
        self.assertIn(f"⚠️ 以前の systemd 登録のユニット {unit(self.NAME)} が残っています。zarv stop '{self.NAME}' で"
                      "停止し、自動起動を無効にします。\n", result.stdout)
        row = overview_row(self.NAME)
        self.assertEqual((row["state"], row["enabled"], row["pids"]), ("stopped", True, []))
        self.assertEqual(row["leftover"], {"kind": "systemd", "pids": [pid], "pid": None, "user": None,
                                           "unit": unit(self.NAME), "active_state": "active", "enabled": True})
        self.assertEqual([p["held_by"] for p in row["ports"]], ["leftover"] * 3)
        table = box.zarv("status", "--all").stdout.splitlines()
        [line] = [line for line in table if line.startswith(self.NAME + " ")]
        self.assertEqual(line.split()[1:5], ["手動", "停止", "有効", "-"])

        result = box.zarv("stop", self.NAME)
        self.assertRan(result)
        self.assertEqual(result.stdout, DIRECT_STOPPING.format(self.NAME) +
                         f"🛑 systemd ユニット {unit(self.NAME)} が残っているため、停止し、自動起動を無効にします...\n"
                         "✅ 手動サーバーを停止しました。\n")
        # After the ✅ nothing of the name runs, nor comes back at boot.
        self.assertEqual(box.unit_property(unit(self.NAME), "ActiveState"), "inactive")
        self.assertEqual(box.unit_property(unit(self.NAME), "UnitFileState"), "disabled")
        self.assertEqual(box.pids_running(server_argv(server_record(self.NAME))), [])
        self.assertIsNone(status_json(self.NAME)["leftover"])


class DirectToSystemdTest(WhatRunsTest):
    """A running direct server whose name is registered again for systemd."""

    def switched(self, name, ports):
        write_files(name, ports)
        register(name, False)
        self.assertRan(box.zarv("start", name))
        [pid] = box.wait_until(lambda: box.pids_running(server_argv(server_record(name))), "the direct server runs")
        add = register(name, True)
        self.stop_unit_at_the_end(name)
        self.assertIn(f"⚠️ 以前の手動サーバー '{name}' (PID {pid}) が実行中です。systemd で起動する前に "
                      f"zarv stop '{name}' で停止してください。\n", add.stdout)
        return pid

    def test_status_and_stop_reach_the_direct_server(self):
        name = "switch-direct"
        pid = self.switched(name, (48200, 48201, 48281))
        result = box.zarv("status", name)
        self.assertRan(result, 3)
        # The box's acServer is steam's, as the README lays it out: root runs it as steam.
        self.assertIn(f"    以前の手動サーバー: PID {pid}  ユーザー: steam  開始時刻: ", result.stdout)
        self.assertIn(f"⚠️ 以前の手動登録で起動したサーバー (PID {pid}) が稼働中です。zarv stop '{name}' で停止します。\n"
                      f"⚠️ '{name}' は稼働していません。\n", result.stdout)
        self.assertEqual(overview_row(name)["leftover"], {"kind": "direct", "pids": [pid], "pid": pid, "user": "steam",
                                                          "unit": None, "active_state": None, "enabled": None})

        result = box.zarv("stop", name)
        self.assertRan(result)
        self.assertEqual(result.stdout, f"🛑 systemd サーバー '{name}' を停止します...\n"
                                        f"🛑 以前の手動サーバー '{name}' (PID {pid}) を停止中...\n"
                                        "✅ 停止要求を systemd に送信しました。\n")
        self.assertEqual(box.pids_running(server_argv(server_record(name))), [])
        self.assertEqual(box.unit_property(unit(name), "ActiveState"), "inactive")

    def test_remove_reaches_the_direct_server(self):
        name = "switch-removed"
        pid = self.switched(name, (48300, 48301, 48381))
        result = box.zarv("remove", name, input="y\n")
        self.assertRan(result)
        self.assertEqual(result.stdout, REMOVE_QUESTION.format(name) +
                         f"🛑 以前の手動サーバー '{name}' (PID {pid}) を停止中...\n"
                         f"🛑 systemd サーバー '{name}' を停止し、自動起動を無効にします...\n" + REMOVED.format(name))
        self.assertEqual(box.pids_running(server_argv(server_record(name))), [])
        self.assertNotIn(name, box.read_registry())


class ChildHoldsThePortsTest(WhatRunsTest):
    """A unit whose server's child process holds the ports."""

    NAME = "helper"
    PORTS = (48400, 48401, 48481)

    def test_every_view_says_the_ports_are_the_servers(self):
        write_files(self.NAME, self.PORTS, "child_ports=1")
        register(self.NAME, True)
        self.stop_unit_at_the_end(self.NAME)
        self.assertRan(box.zarv("start", self.NAME))
        main = box.wait_until(lambda: main_pid(self.NAME), "the unit runs the server")

        def held_by_the_server():
            row = overview_row(self.NAME)
            return row if [p["held_by"] for p in row["ports"]] == ["server"] * 3 else None
        row = box.wait_until(held_by_the_server, "the child holds the ports")
        self.assertEqual(len(row["pids"]), 2, row)  # the main process and its child
        self.assertIn(main, row["pids"])
        self.assertFalse(row["cfg_differs"])

        result = box.zarv("status", self.NAME)
        self.assertRan(result)
        udp, tcp, http = self.PORTS
        self.assertIn(f"    ポート UDP_PORT (UDP {udp}): 待ち受け中 (このサーバー)\n"
                      f"    ポート TCP_PORT (TCP {tcp}): 待ち受け中 (このサーバー)\n"
                      f"    ポート HTTP_PORT (TCP {http}): 待ち受け中 (このサーバー)\n"
                      f"✅ '{self.NAME}' は稼働中です。\n", result.stdout)
        [line] = [line for line in box.zarv("status", "--all").stdout.splitlines() if line.startswith(self.NAME + " ")]
        self.assertTrue(line.endswith(f"UDP {udp} 待受, TCP {tcp} 待受, TCP {http} 待受"), line)
        check = box.zarv("check", self.NAME)
        self.assertEqual(check.returncode, 0, check.stdout)
        self.assertNotIn("❌", check.stdout)


class CrashesTest(WhatRunsTest):
    """Servers that systemd restarts after they were killed or crashed."""

    def test_two_slow_kills_show_the_last_exit_and_no_crash_loop(self):
        name = "killed"
        write_files(name)
        register(name, True)
        self.stop_unit_at_the_end(name)
        self.assertRan(box.zarv("start", name))
        pid = box.wait_until(lambda: main_pid(name), "the server runs")
        for _ in range(2):
            # Runs of more than a few seconds are no crash loop, however close.
            time.sleep(12)
            box.run("kill", "-KILL", str(pid))
            pid = box.wait_until(lambda old=pid: main_pid(name) not in (0, old) and main_pid(name), "systemd restarts it")
        result = box.zarv("status", name)
        self.assertRan(result)
        self.assertRegex(result.stdout, LAST_EXIT_FROM_JOURNAL)
        self.assertIn("    systemd による自動再起動の回数: 2\n", result.stdout)
        self.assertNotIn("繰り返しています", result.stdout)
        last_exit = status_json(name)["unit"]["last_exit"]
        self.assertEqual((last_exit["how"], last_exit["status"], last_exit["source"]), ("signal", 9, "journal"))

    def test_a_server_that_dies_at_once_is_a_crash_loop_and_start_says_systemd_retries(self):
        name = "dying"
        write_files(name, standin="exit_signal=9")
        register(name, True)
        self.stop_unit_at_the_end(name)
        result = box.zarv("start", name)
        self.assertRan(result, 1)
        self.assertTrue(result.stdout.endswith(
            f"❌ systemd サーバー '{name}' は起動直後に終了しました (シグナル SIGKILL、状態: activating (auto-restart))。"
            f"出力は zarv logs '{name}' で確認できます。systemd は再起動を試み続けています (止めるには zarv stop '{name}')。\n"),
            result.stdout)

        box.wait_until(lambda: int(box.unit_property(unit(name), "NRestarts")) >= 2, "systemd restarts it twice")
        result = box.zarv("status", name)
        self.assertRegex(result.stdout, r"⚠️ 'dying' は起動と異常終了を繰り返しています \(直近 \d+ 回の実行はいずれも起動から "
                                        r"10 秒以内に終了、自動再起動 \d+ 回\)。")
        # Not "none", whether systemd still has it or only the journal does.
        self.assertRegex(result.stdout, r"    最後の終了: シグナル SIGKILL")

        result = box.zarv("stop", name)
        self.assertRan(result)
        self.assertEqual(box.unit_property(unit(name), "ActiveState"), "inactive")


if __name__ == "__main__":
    unittest.main()
