"""A user's own systemd manager can run a unit of a server's name
(assettocorsa@NAME.service under user@UID.service): its processes are that
user's, never the server's, whether the server's unit runs or not. Here the
user mallory lingers, so that the box's systemd runs mallory's manager, and
mallory starts such units from a shell of their own."""

import json
import unittest

import box
from fixtures import TEMPLATE, server_record, unit

USER = "mallory"
# Registered for systemd and never started: mallory's unit holds its TCP port.
STOPPED = "alpha"
STOPPED_PORTS = (47640, 47641, 47642)
# Registered and running: mallory's unit holds a port that its cfg does not name.
RUNNING = "beta"
RUNNING_PORTS = (47650, 47651, 47652)
MALLORYS_PORT = 47660

# Binds a TCP port on every address, as a server does, and holds it.
HOLDER = ("import socket, time\n"
          "s = socket.socket()\n"
          "s.bind(('0.0.0.0', {port}))\n"
          "s.listen()\n"
          "time.sleep(3600)\n")

template_was_there = False
uid = ""


def as_mallory(*argv, check=True):
    """Runs a program as mallory, talking to mallory's own manager."""
    return box.run("runuser", "-u", USER, "--", "env", f"XDG_RUNTIME_DIR=/run/user/{uid}", *argv, check=check)


def user_unit_property(unit_name, name):
    return as_mallory("systemctl", "--user", "show", "--property", name, "--value", unit_name).stdout.strip()


def port_held(port):
    return box.run("ss", "-H", "-l", "-t", "-n", f"sport = :{port}").stdout.strip() != ""


def start_mallorys_unit(name, port):
    """mallory's unit of the server's name, holding the port; returns its
    main process, once it holds the port."""
    as_mallory("systemd-run", "--user", "--quiet", f"--unit={unit(name)}", "/usr/bin/python3", "-c",
               HOLDER.format(port=port))
    box.wait_until(lambda: port_held(port), f"mallory's {unit(name)} holds port {port}")
    pid = int(user_unit_property(unit(name), "MainPID"))
    # The look-alike: a control group whose path holds the server's unit name.
    group = box.read_file(f"/proc/{pid}/cgroup")
    if f"/user@{uid}.service/" not in group or f"/{unit(name)}\n" not in group:
        raise AssertionError(f"mallory's process is not in a look-alike group:\n{group}")
    return pid


def register(name, ports):
    rec = server_record(name, use_systemd=True)
    box.write_game_config(rec, name, ports)
    result = box.zarv("add", "--name", name, "--cfg", rec["cfg"], "--entry", rec["entry"], "--systemd")
    if result.returncode != 0:
        raise AssertionError(f"registering {name} failed:\n{result.stdout}{result.stderr}")


def overview_row(name):
    [row] = [s for s in json.loads(box.zarv("status", "--all", "--json").stdout)["servers"] if s["name"] == name]
    return row


def setUpModule():
    global template_was_there, uid
    template_was_there = box.path_exists(TEMPLATE)
    box.run("useradd", "--create-home", "--shell", "/bin/bash", USER)
    uid = box.run("id", "-u", USER).stdout.strip()
    box.run("loginctl", "enable-linger", USER)
    box.wait_until(lambda: box.unit_property(f"user@{uid}.service", "ActiveState") == "active",
                   "mallory's manager runs")


def tearDownModule():
    # The other files expect the box as it was: no user of ours, nothing of
    # ours registered, and the template only if it was there.
    for name in (STOPPED, RUNNING):
        box.zarv("remove", name, "--yes")
    if uid:
        box.run("loginctl", "disable-linger", USER, check=False)
        box.run("loginctl", "terminate-user", USER, check=False)
        box.wait_until(lambda: box.unit_property(f"user@{uid}.service", "ActiveState") == "inactive",
                       "mallory's manager ends")
        box.wait_until(lambda: box.run("pgrep", "-u", USER, check=False).returncode == 1, "mallory's processes end")
    box.run("userdel", "--remove", USER, check=False)
    if not template_was_there:
        box.run("rm", "-f", TEMPLATE)
    box.run("systemctl", "daemon-reload")


class UsersOwnUnitTest(unittest.TestCase):
    def stop_mallorys_unit_at_the_end(self, name):
        self.addCleanup(as_mallory, "systemctl", "--user", "stop", unit(name), check=False)

    def test_a_port_held_in_the_users_unit_is_another_process_for_a_stopped_server(self):
        register(STOPPED, STOPPED_PORTS)
        self.stop_mallorys_unit_at_the_end(STOPPED)
        pid = start_mallorys_unit(STOPPED, STOPPED_PORTS[1])
        self.assertEqual(box.unit_property(unit(STOPPED), "ActiveState"), "inactive")
        holder = f"PID {pid} (python3)"

        result = box.zarv("status", STOPPED)
        self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
        self.assertIn(f"    ポート UDP_PORT (UDP {STOPPED_PORTS[0]}): 待ち受けていません\n"
                      f"    ポート TCP_PORT (TCP {STOPPED_PORTS[1]}): ほかのプロセスが使用中 ({holder})\n"
                      f"    ポート HTTP_PORT (TCP {STOPPED_PORTS[2]}): 待ち受けていません\n", result.stdout)
        self.assertTrue(result.stdout.endswith(f"⚠️ '{STOPPED}' は稼働していません。\n"), result.stdout)
        self.assertNotIn("このサーバー", result.stdout)

        row = overview_row(STOPPED)
        self.assertEqual((row["state"], row["pids"]), ("stopped", []))
        self.assertEqual([(p["key"], p["held_by"], p["other_processes"]) for p in row["ports"]],
                         [("UDP_PORT", "none", []),
                          ("TCP_PORT", "other", [{"pid": pid, "name": "python3", "server": None}]),
                          ("HTTP_PORT", "none", [])])

        result = box.zarv("check", STOPPED)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"❌ ポート: TCP {STOPPED_PORTS[1]} (TCP_PORT) はほかのプロセスが使っています: {holder}。\n",
                      result.stdout)

    def test_the_users_unit_is_no_part_of_a_running_server(self):
        register(RUNNING, RUNNING_PORTS)
        self.addCleanup(box.zarv, "stop", RUNNING)
        self.stop_mallorys_unit_at_the_end(RUNNING)
        mallorys = start_mallorys_unit(RUNNING, MALLORYS_PORT)
        result = box.zarv("start", RUNNING)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        def held_by_the_server():
            row = overview_row(RUNNING)
            return row if [p["held_by"] for p in row["ports"]] == ["server"] * 3 else None
        row = box.wait_until(held_by_the_server, "the server holds its ports")
        main = int(box.unit_property(unit(RUNNING), "MainPID"))
        self.assertEqual(row["pids"], [main])
        self.assertNotIn(mallorys, row["pids"])
        # mallory's port is not one the server holds beyond its cfg.
        self.assertFalse(row["cfg_differs"])

        result = box.zarv("status", RUNNING)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn(str(MALLORYS_PORT), result.stdout)
        self.assertNotIn(f"PID {mallorys}", result.stdout)
        self.assertTrue(result.stdout.endswith(f"✅ '{RUNNING}' は稼働中です。\n"), result.stdout)
        result = box.zarv("check", RUNNING)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
