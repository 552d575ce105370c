"""status --all: one line per registered server built from the registry,
in registry order, with mode, state, boot-time start, PIDs and the ports
each server's cfg asks for with who holds them; and its JSON form."""

import json
import os
import socket
import unicodedata

from fixtures import DEFAULT_ACSERVER, record, server_dir
from sandbox import SandboxTest, add_steam_user, wait_until_port_held

HEADER = ["名前", "モード", "状態", "自動起動", "PID", "ポート"]
RUNNING_ENABLED = "ActiveState=active\nSubState=running\nMainPID=4242\nUnitFileState=enabled"
CRASH_LOOP = "ActiveState=activating\nSubState=auto-restart\nMainPID=0\nUnitFileState=disabled"


def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def columns(line, starts):
    """The cells of a table line, cut at the display columns `starts`."""
    cells, column, current = [], 0, ""
    for c in line:
        if len(cells) + 1 < len(starts) and column >= starts[len(cells) + 1]:
            cells.append(current.strip())
            current = ""
        current += c
        column += width(c)
    cells.append(current.strip())
    return cells


def write_cfg(path, udp, tcp, http):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(f"[SERVER]\nUDP_PORT={udp}\nTCP_PORT={tcp}\nHTTP_PORT={http}\n")


class Fleet(SandboxTest):
    """Direct servers running and stopped, one with a port another program
    holds, systemd-managed ones in several states, a broken record."""

    def setUp(self):
        super().setUp()
        add_steam_user()  # a systemd-managed server's cfg is read as steam
        self.box.install_standin(DEFAULT_ACSERVER)
        write_cfg("/home/fleet/suzuka/server_cfg.ini", 9600, 9601, 8081)
        write_cfg("/home/fleet/fuji/server_cfg.ini", 9700, 9701, 8091)
        # The systemd server's cfg is the template's fixed one.
        write_cfg(f"{server_dir('alpha')}/cfg/server_cfg.ini", 9800, 9801, 8101)
        self.registry = {
            "鈴鹿サーバー": record("/home/fleet/suzuka/server_cfg.ini", "/home/fleet/suzuka/entry_list.ini"),
            "fuji": record("/home/fleet/fuji/server_cfg.ini", "/home/fleet/fuji/entry_list.ini"),
            "alpha": record("x", "y", use_systemd=True),
            "bad": 42,
            "東 京": record("x", "y", use_systemd=True),
            "loop": record("x", "y", use_systemd=True),
        }
        self.box.write_registry(json.dumps(self.registry))
        self.env = self.box.env(ZARV_STUB_SHOW_1=RUNNING_ENABLED, ZARV_STUB_SHOW_2=CRASH_LOOP)
        self.assertRun(self.box.zarv("start", "鈴鹿サーバー"), 0)
        # The next test's start would take this server, restarted or not, for its own.
        self.addCleanup(self.box.zarv, "stop", "鈴鹿サーバー")
        self.server_pid = self.box.wait_for_process(
            [DEFAULT_ACSERVER, "-c", "/home/fleet/suzuka/server_cfg.ini", "-e", "/home/fleet/suzuka/entry_list.ini"])[0]
        self.assertTrue(wait_until_port_held("UDP", 9600))
        # Another program holds fuji's TCP port while fuji is stopped.
        self.holder = socket.socket()
        self.holder.bind(("0.0.0.0", 9701))
        self.holder.listen()
        self.addCleanup(self.holder.close)


class Overview(Fleet):

    def test_one_aligned_line_per_registered_server(self):
        result = self.box.zarv("status", "--all", env=self.env)
        self.assertRun(result, 0)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1 + len(self.registry), lines)
        header = lines[0]
        starts = []
        for word in HEADER:
            position = header.index(word)
            starts.append(width(header[:position]))
        rows = {columns(line, starts)[0]: columns(line, starts) for line in lines[1:]}
        self.assertEqual([columns(line, starts)[0] for line in lines[1:]], list(self.registry))
        own = str(os.getpid())
        self.assertEqual(rows["鈴鹿サーバー"], ["鈴鹿サーバー", "手動", "稼働中", "-", str(self.server_pid),
                                          "UDP 9600 待受, TCP 9601 待受, TCP 8081 待受"])
        self.assertEqual(rows["fuji"], ["fuji", "手動", "停止", "-", "-",
                                        f"UDP 9700 なし, TCP 9701 他 PID {own}, TCP 8091 なし"])
        self.assertEqual(rows["alpha"], ["alpha", "systemd", "稼働中", "有効", "4242",
                                         "UDP 9800 なし, TCP 9801 なし, TCP 8101 なし"])
        self.assertEqual(rows["bad"][2], "登録内容が壊れています")
        self.assertEqual(rows["東 京"][1:3], ["systemd", "名前を使えません"])
        self.assertEqual(rows["loop"][2:4], ["再起動待ち", "無効"])
        # One systemctl call for every unit, no sudo: the systemd-managed
        # servers', then that of a direct name systemd takes, which an
        # earlier systemd registration may have left.
        shows = [call for call in self.box.stub_calls() if call[:2] == ["systemctl", "show"]]
        self.assertEqual([call[4:] for call in shows],
                         [["assettocorsa@alpha.service", "assettocorsa@loop.service", "assettocorsa@fuji.service"]])
        self.assertEqual(self.box.sudo_calls(), [])

    def test_json_form(self):
        for args in (["status", "--all", "--json"], ["status", "--json"]):
            with self.subTest(args=args):
                result = self.box.zarv(*args, env=self.env)
                self.assertRun(result, 0)
                document = json.loads(result.stdout)
                servers = document["servers"]
                self.assertEqual([s["name"] for s in servers], list(self.registry))
                for server in servers:
                    self.assertEqual(set(server), {"name", "mode", "state", "enabled", "pids", "ports", "held_ports",
                                                   "cfg_differs", "leftover"})
                by_name = {s["name"]: s for s in servers}
                self.assertEqual(by_name["鈴鹿サーバー"]["pids"], [self.server_pid])
                self.assertEqual([(p["key"], p["protocol"], p["port"], p["held"], p["held_by"])
                                  for p in by_name["fuji"]["ports"]],
                                 [("UDP_PORT", "UDP", 9700, False, "none"), ("TCP_PORT", "TCP", 9701, True, "other"),
                                  ("HTTP_PORT", "TCP", 8091, False, "none")])
                self.assertEqual(by_name["fuji"]["ports"][1]["other_processes"][0]["pid"], os.getpid())
                self.assertEqual((by_name["alpha"]["state"], by_name["alpha"]["enabled"]), ("running", True))
                self.assertEqual((by_name["bad"]["state"], by_name["bad"]["ports"]), ("broken-record", None))
                self.assertEqual(by_name["東 京"]["state"], "unusable-name")
                self.assertEqual(by_name["loop"]["state"], "auto-restart")

    def test_systemd_that_cannot_answer_leaves_the_rest_listed(self):
        result = self.box.zarv("status", "--all", env=self.box.env(ZARV_STUB_SHOW_STATUS="1"))
        self.assertRun(result, 0)
        text = result.stdout.decode()
        self.assertIn("稼働中", text)  # the direct server
        self.assertTrue(text.endswith("⚠️ systemctl show に失敗したため、systemd 管理サーバーの状態は不明です。\n"), text)

    def test_an_empty_registry(self):
        self.box.write_registry("{}")
        self.assertRun(self.box.zarv("status", "--all"), 0, "（登録済みサーバーはありません）\n")
        self.assertRun(self.box.zarv("status", "--all", "--json"), 0, '{"servers":[]}\n')


STATUS_KEYS = {"name", "registered", "cfg", "entry", "acServer", "systemd_managed", "mode", "usable_name", "running",
               "unit", "processes", "look_alikes", "ports", "held_ports", "cfg_differs", "leftover"}
UNIT_KEYS = {"name", "runs", "active_state", "sub_state", "main_pid", "state_since", "automatic_restarts",
             "last_exit", "unit_file_state", "enabled", "crash_loop", "short_runs_in_a_row"}


class OneServer(Fleet):
    """status NAME: the same ports, one line each, and its JSON form."""

    def test_port_lines(self):
        result = self.box.zarv("status", "鈴鹿サーバー")
        self.assertRun(result, 0)
        self.assertIn("    ポート UDP_PORT (UDP 9600): 待ち受け中 (このサーバー)\n"
                      "    ポート TCP_PORT (TCP 9601): 待ち受け中 (このサーバー)\n"
                      "    ポート HTTP_PORT (TCP 8081): 待ち受け中 (このサーバー)\n"
                      "✅ '鈴鹿サーバー' は稼働中です。\n", result.stdout.decode())
        with open("/proc/self/comm") as f:
            me = f"PID {os.getpid()} ({f.read().strip()})"
        result = self.box.zarv("status", "fuji")
        self.assertRun(result, 3)
        self.assertIn("    ポート UDP_PORT (UDP 9700): 待ち受けていません\n"
                      f"    ポート TCP_PORT (TCP 9701): ほかのプロセスが使用中 ({me})\n", result.stdout.decode())

    def test_json_form(self):
        result = self.box.zarv("status", "fuji", "--json")
        self.assertRun(result, 3)
        fuji = json.loads(result.stdout)
        self.assertEqual(set(fuji), STATUS_KEYS)
        self.assertEqual((fuji["mode"], fuji["running"], fuji["unit"], fuji["processes"]), ("direct", False, None, []))
        self.assertEqual([p["held_by"] for p in fuji["ports"]], ["none", "other", "none"])

        result = self.box.zarv("status", "鈴鹿サーバー", "--json")
        self.assertRun(result, 0)
        suzuka = json.loads(result.stdout)
        self.assertEqual([p["pid"] for p in suzuka["processes"]], [self.server_pid])
        self.assertEqual(set(suzuka["processes"][0]), {"pid", "uid", "user", "started", "started_epoch"})

        result = self.box.zarv("status", "alpha", "--json", env=self.env)
        self.assertRun(result, 0)
        alpha = json.loads(result.stdout)
        self.assertEqual(set(alpha["unit"]), UNIT_KEYS)
        self.assertEqual((alpha["unit"]["main_pid"], alpha["unit"]["enabled"], alpha["running"]), (4242, True, True))
        self.assertEqual(alpha["unit"]["runs"]["cfg"], f"{server_dir('alpha')}/cfg/server_cfg.ini")

        self.assertRun(self.box.zarv("status", "nobody", "--json"), 4, '{"name":"nobody","registered":false}\n')


class WhatRuns(Fleet):
    """The ports the server's processes hold, whatever its cfg says now, and
    a port that another registered server holds, named by its registration."""

    SUZUKA_CFG = "/home/fleet/suzuka/server_cfg.ini"

    def test_a_cfg_edited_while_the_server_runs(self):
        write_cfg(self.SUZUKA_CFG, 9610, 9611, 8082)
        result = self.box.zarv("status", "鈴鹿サーバー")
        self.assertRun(result, 0)
        self.assertTrue(result.stdout.decode().endswith(
            "    ポート UDP_PORT (UDP 9610): 待ち受けていません\n"
            "    ポート TCP_PORT (TCP 9611): 待ち受けていません\n"
            "    ポート HTTP_PORT (TCP 8082): 待ち受けていません\n"
            "    ポート (cfg にない) UDP 9600: 待ち受け中 (このサーバー)\n"
            "    ポート (cfg にない) TCP 8081: 待ち受け中 (このサーバー)\n"
            "    ポート (cfg にない) TCP 9601: 待ち受け中 (このサーバー)\n"
            f"⚠️ {self.SUZUKA_CFG} のポートは稼働中のサーバーが使っているものと異なります。"
            "再起動すると反映されます (zarv restart '鈴鹿サーバー')。\n"
            "✅ '鈴鹿サーバー' は稼働中です。\n"), result.stdout.decode())

        result = self.box.zarv("status", "--all", env=self.env)
        self.assertRun(result, 0)
        lines = result.stdout.decode().splitlines()
        [row] = [line for line in lines if line.startswith("鈴鹿サーバー")]
        self.assertTrue(row.endswith("UDP 9610 なし, TCP 9611 なし, TCP 8082 なし, UDP 9600 待受, TCP 8081 待受, "
                                     "TCP 9601 待受"), row)
        self.assertIn(f"⚠️ '鈴鹿サーバー': {self.SUZUKA_CFG} のポートは稼働中のサーバーが使っているものと異なります。"
                      "再起動すると反映されます。", lines)

        result = self.box.zarv("status", "鈴鹿サーバー", "--json")
        document = json.loads(result.stdout)
        self.assertTrue(document["cfg_differs"])
        self.assertEqual(document["held_ports"], [{"protocol": "UDP", "port": 9600, "in_cfg": False},
                                                  {"protocol": "TCP", "port": 8081, "in_cfg": False},
                                                  {"protocol": "TCP", "port": 9601, "in_cfg": False}])

        # A restart applies it, and nothing differs any more.
        self.assertRun(self.box.zarv("restart", "鈴鹿サーバー"), 0)
        self.assertTrue(wait_until_port_held("UDP", 9610))
        result = self.box.zarv("status", "鈴鹿サーバー")
        self.assertRun(result, 0)
        self.assertNotIn("異なります", result.stdout.decode())
        self.assertNotIn("cfg にない", result.stdout.decode())
        self.assertIn("    ポート UDP_PORT (UDP 9610): 待ち受け中 (このサーバー)\n", result.stdout.decode())

    def test_a_port_of_the_cfg_held_by_another_registered_server(self):
        # nara asks for suzuka's TCP port; suzuka's server holds it.
        write_cfg("/home/fleet/nara/server_cfg.ini", 9900, 9601, 8111)
        self.registry["nara"] = record("/home/fleet/nara/server_cfg.ini", "/home/fleet/nara/entry_list.ini")
        self.box.write_registry(json.dumps(self.registry))
        suzuka = f"'鈴鹿サーバー' の PID {self.server_pid} (acServer)"

        result = self.box.zarv("status", "nara")
        self.assertRun(result, 3)
        self.assertIn(f"    ポート TCP_PORT (TCP 9601): ほかのプロセスが使用中 ({suzuka})\n", result.stdout.decode())

        result = self.box.zarv("status", "--all", env=self.env)
        [row] = [line for line in result.stdout.decode().splitlines() if line.startswith("nara")]
        self.assertTrue(row.endswith("UDP 9900 なし, TCP 9601 他 '鈴鹿サーバー', TCP 8111 なし"), row)
        # fuji's holder is no registered server's: it keeps its PID.
        self.assertIn(f"TCP 9701 他 PID {os.getpid()}", result.stdout.decode())

        result = self.box.zarv("status", "nara", "--json")
        [tcp] = [p for p in json.loads(result.stdout)["ports"] if p["key"] == "TCP_PORT"]
        self.assertEqual(tcp["other_processes"], [{"pid": self.server_pid, "name": "acServer", "server": "鈴鹿サーバー"}])

        result = self.box.zarv("check", "nara")
        self.assertRun(result, 1)
        self.assertIn(f"❌ ポート: TCP 9601 (TCP_PORT) はほかのプロセスが使っています: {suzuka}。", result.stdout.decode())
