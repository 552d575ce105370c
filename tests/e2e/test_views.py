"""The operator's views on a real host (after the systemd tests, which must write
the unit template first): status --all with a systemd-managed and a direct
server, both running, each shown with its PID and its ports held by itself."""

import json
import unittest

import box
from fixtures import server_argv

SYSTEMD = "overview-sd"
DIRECT = "overview-direct"
PORTS = {SYSTEMD: (47600, 47601, 47681), DIRECT: (47700, 47701, 47781)}


def all_held(name):
    """The JSON form once every port of the server is held by the server itself."""
    document = json.loads(box.zarv("status", "--all", "--json").stdout)
    [server] = [s for s in document["servers"] if s["name"] == name]
    return document if server["ports"] and all(p["held_by"] == "server" for p in server["ports"]) else None


class OverviewTest(unittest.TestCase):
    def test_both_modes_at_a_glance(self):
        records = {SYSTEMD: box.register_with_ports(SYSTEMD, True, PORTS[SYSTEMD]),
                   DIRECT: box.register_with_ports(DIRECT, False, PORTS[DIRECT])}
        for name in records:
            result = box.zarv("start", name)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.addCleanup(box.zarv, "stop", name)
        pids = {name: box.wait_until(lambda rec=rec: box.pids_running(server_argv(rec)), f"{name} runs")[0]
                for name, rec in records.items()}
        for name in records:
            box.wait_until(lambda name=name: all_held(name), f"{name} holds its ports")

        result = box.zarv("status", "--all")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = {line.split()[0]: line.split() for line in result.stdout.splitlines()[1:]}
        udp, tcp, http = PORTS[SYSTEMD]
        self.assertEqual(lines[SYSTEMD][:5], [SYSTEMD, "systemd", "稼働中", "有効", str(pids[SYSTEMD])])
        self.assertIn(f"UDP {udp} 待受, TCP {tcp} 待受, TCP {http} 待受", result.stdout)
        self.assertEqual(lines[DIRECT][:5], [DIRECT, "手動", "稼働中", "-", str(pids[DIRECT])])
        udp, tcp, http = PORTS[DIRECT]
        self.assertIn(f"UDP {udp} 待受, TCP {tcp} 待受, TCP {http} 待受", result.stdout)

        box.zarv("stop", SYSTEMD)
        box.wait_until(lambda: box.unit_property(f"assettocorsa@{SYSTEMD}.service", "ActiveState") == "inactive",
                       "the unit stops")
        document = json.loads(box.zarv("status", "--all", "--json").stdout)
        [server] = [s for s in document["servers"] if s["name"] == SYSTEMD]
        self.assertEqual((server["state"], server["pids"]), ("stopped", []))
        self.assertEqual([p["held_by"] for p in server["ports"]], ["none"] * 3)


if __name__ == "__main__":
    unittest.main()
