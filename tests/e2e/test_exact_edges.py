"""Exact at the edges, on a real systemd: a direct stop of a Japanese name
ends nothing of the systemd servers whose names have as many bytes or
characters; a caller that is not root sees root's server's ports as
unknown, and is warned of nothing it could not see; a start into a port
that what a mode switch left still holds starts nothing."""

import json
import unittest

import box
from fixtures import server_argv, server_record, unit

SYSTEMD_NAMES = ("suzuka", "fj")  # as many bytes as 鈴鹿, as many characters
DIRECT_NAME = "鈴鹿"
# A root-owned copy of the stand-in in root's own directory: root runs it as root.
ROOT_AC = "/usr/local/lib/zarv-e2e/acServer"


def as_steam(*argv):
    return box.run("runuser", "-u", "steam", "--", *argv, check=False)


def main_pid(name):
    return int(box.unit_property(unit(name), "MainPID"))


class EdgesTest(unittest.TestCase):
    def assertRan(self, result, status=0):
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)

    def forget(self, name, systemd=False):
        if systemd:
            self.addCleanup(box.run, "systemctl", "disable", "--now", unit(name), check=False)
        self.addCleanup(box.zarv, "remove", "--yes", "--", name)


class JapaneseNameTest(EdgesTest):
    def test_a_direct_stop_of_a_japanese_name_ends_only_its_own_server(self):
        for name in SYSTEMD_NAMES:
            box.register_with_ports(name, True, None)
            self.forget(name, systemd=True)
            self.assertRan(box.zarv("start", name))
        box.register_with_ports(DIRECT_NAME, False, None)
        self.forget(DIRECT_NAME)
        running = {name: box.wait_until(lambda name=name: main_pid(name), f"{name} runs") for name in SYSTEMD_NAMES}
        for locale in ("C.UTF-8", "C"):
            with self.subTest(locale=locale):
                # Not running: nothing at all is signalled.
                self.assertRan(box.run("env", f"LANG={locale}", "LC_ALL=" + locale, "zarv", "stop", DIRECT_NAME,
                                       check=False))
                self.assertRan(box.zarv("start", DIRECT_NAME))
                [direct] = box.wait_until(lambda: box.pids_running(server_argv(server_record(DIRECT_NAME))),
                                          "the direct server runs")
                self.assertRan(box.run("env", f"LANG={locale}", "LC_ALL=" + locale, "zarv", "stop", DIRECT_NAME,
                                       check=False))
                self.assertEqual(box.pids_running(server_argv(server_record(DIRECT_NAME))), [])
                for name in SYSTEMD_NAMES:
                    self.assertEqual(box.unit_property(unit(name), "ActiveState"), "active", name)
                    self.assertEqual(main_pid(name), running[name], name)
        status = box.zarv("status", DIRECT_NAME)
        self.assertNotIn("同じコマンドライン", status.stdout)


class NotRootTest(EdgesTest):
    def test_root_servers_ports_are_unknown_to_steam_and_it_is_warned_of_nothing(self):
        name = "rooted"
        box.run("install", "-D", "-m", "0755", box.run("readlink", "-f", "/home/steam/assetto_corsa/acServer").stdout.strip(),
                ROOT_AC)
        rec = server_record(name, ac_server=ROOT_AC)
        box.write_game_config(rec, name, (46100, 46101, 46181))
        self.assertRan(box.zarv("add", "--name", name, "--cfg", rec["cfg"], "--entry", rec["entry"],
                                "--acserver", ROOT_AC))
        self.forget(name)
        self.assertRan(box.zarv("start", name))
        [pid] = box.wait_until(lambda: box.pids_running(server_argv(rec)), "the server runs")
        self.assertEqual(box.process_user(pid), "root")
        box.wait_until(lambda: [p["held_by"] for p in json.loads(box.zarv("status", name, "--json").stdout)["ports"]]
                       == ["server"] * 3, "root sees the server hold its ports")
        steam = json.loads(as_steam("zarv", "status", name, "--json").stdout)
        self.assertEqual(([p["held_by"] for p in steam["ports"]], steam["cfg_differs"], steam["state"]),
                         (["unknown"] * 3, False, "running"))
        table = as_steam("zarv", "status", "--all").stdout
        self.assertIn("UDP 46100 不明", table)
        self.assertNotIn("異なります", table)
        self.assertIn("root で実行すると分かります", table)


class TakenPortTest(EdgesTest):
    def test_a_start_in_the_new_mode_into_the_old_servers_port_starts_nothing(self):
        name = "moved"
        rec = box.register_with_ports(name, False, (46200, 46201, 46281))
        self.forget(name, systemd=True)
        self.assertRan(box.zarv("start", name))
        [old] = box.wait_until(lambda: box.pids_running(server_argv(rec)), "the direct server runs")
        box.wait_until(lambda: json.loads(box.zarv("status", name, "--json").stdout)["ports"][0]["held_by"] == "server",
                       "it holds its ports")
        box.register_with_ports(name, True, (46200, 46201, 46281))
        result = box.zarv("start", name)
        self.assertRan(result, 1)
        self.assertIn(f"❌ ポート UDP 46200 (UDP_PORT) は以前の登録のサーバー PID {old} (acServer) が使っています。"
                      f"zarv stop '{name}' で以前の登録のサーバーを停止できます。起動していません。\n", result.stdout)
        self.assertEqual(box.unit_property(unit(name), "ActiveState"), "inactive")
        self.assertEqual(box.unit_property(unit(name), "UnitFileState"), "disabled")
        # stop ends what was left, and then the server starts in its new mode.
        self.assertRan(box.zarv("stop", name))
        self.assertEqual(box.pids_running(server_argv(rec)), [])
        self.assertRan(box.zarv("start", name))
        self.assertEqual(box.unit_property(unit(name), "ActiveState"), "active")
