"""The metrics units on a real host: zarv-metrics.service writes the
registered servers' metrics where Debian's node_exporter (installed in the
box only) reads them, and its /metrics then tells which servers run. The file
is replaced whole: a reader never sees part of it. (The file's name sorts
after the systemd tests, which must write the unit template first.)"""

import json
import re
import time
import unittest

import box
from exposition import parse
from fixtures import server_argv

SYSTEMD = "metrics-sd"
DIRECT = "metrics-direct"
PORTS = {SYSTEMD: (47800, 47801, 47881), DIRECT: (47900, 47901, 47981)}
TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"
TEXTFILE = TEXTFILE_DIR + "/zarv.prom"
SERVICE = "zarv-metrics.service"
TIMER = "zarv-metrics.timer"
EXPORTER = "prometheus-node-exporter.service"
EXPORTER_DROP_IN = f"/run/systemd/system/{EXPORTER}.d/loopback.conf"
UNITS = "/usr/local/lib/systemd/system"

# The box has a network of its own, its loopback: node_exporter's own port is free there.
EXPORTER_PORT = 9100
# What reads /metrics inside the box, where node_exporter listens.
FETCH = "import sys, urllib.request; sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1], timeout=10).read())"


def setUpModule():
    box.write_file(EXPORTER_DROP_IN, (
        "[Service]\nExecStart=\n"
        f"ExecStart=/usr/bin/prometheus-node-exporter --web.listen-address=127.0.0.1:{EXPORTER_PORT}"
        f" --collector.disable-defaults --collector.textfile --collector.textfile.directory={TEXTFILE_DIR}\n"))
    box.run("systemctl", "daemon-reload")
    box.run("systemctl", "start", EXPORTER)
    box.wait_until(lambda: scrape(check=False), "node_exporter answers")


def tearDownModule():
    box.run("systemctl", "stop", EXPORTER, check=False)
    box.run("rm", "-f", EXPORTER_DROP_IN, TEXTFILE, check=False)
    box.run("systemctl", "daemon-reload", check=False)


def scrape(check=True):
    """node_exporter's /metrics, parsed; None while it does not answer."""
    result = box.run(box.BOX_PYTHON, "-c", FETCH, f"http://127.0.0.1:{EXPORTER_PORT}/metrics", check=check)
    return parse(result.stdout.encode()) if result.returncode == 0 else None


def all_held(name):
    document = json.loads(box.zarv("status", "--all", "--json").stdout)
    [server] = [s for s in document["servers"] if s["name"] == name]
    return server["ports"] and all(p["held_by"] == "server" for p in server["ports"])


def values(metrics, family, **labels):
    """The family's sample values with these labels; node_exporter leaves
    out a family that has no sample."""
    return metrics[family].values(**labels) if family in metrics else []


def file_identity():
    return box.run("stat", "-c", "%i %a %U", TEXTFILE, check=False).stdout.strip()


class Units(unittest.TestCase):

    def test_shipped_disabled_valid_and_hardened(self):
        # The service has no [Install]: only the timer, off until it is enabled, runs it.
        for unit, state in ((SERVICE, "static"), (TIMER, "disabled")):
            self.assertEqual(box.run("systemctl", "is-enabled", unit, check=False).stdout.strip(), state)
        box.run("systemd-analyze", "verify", f"{UNITS}/{SERVICE}", f"{UNITS}/{TIMER}")
        report = box.run("systemd-analyze", "security", "--no-pager", SERVICE).stdout
        level = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", report)
        self.assertIsNotNone(level, report)
        self.assertLessEqual(float(level.group(1)), 3.0, report)


class Metrics(unittest.TestCase):

    def test_node_exporter_shows_which_servers_run(self):
        records = {SYSTEMD: box.register_with_ports(SYSTEMD, True, PORTS[SYSTEMD]),
                   DIRECT: box.register_with_ports(DIRECT, False, PORTS[DIRECT])}
        for name in records:
            result = box.zarv("start", name)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.addCleanup(box.zarv, "stop", name)
        for name, rec in records.items():
            box.wait_until(lambda rec=rec: box.pids_running(server_argv(rec)), f"{name} runs")
            box.wait_until(lambda name=name: all_held(name), f"{name} holds its ports")

        box.run("systemctl", "start", SERVICE)
        self.assertEqual(file_identity().split()[1:], ["644", "root"])
        metrics = scrape()
        self.assertEqual(metrics["node_textfile_scrape_error"].values(), [0])
        up = {labels["name"]: (labels["mode"], value) for _, labels, value in metrics["zarv_server_up"].samples}
        self.assertEqual((up[SYSTEMD], up[DIRECT]), (("systemd", 1), ("direct", 1)))
        for name, (udp, tcp, http) in PORTS.items():
            self.assertEqual({(l["protocol"], l["port"]): v for _, l, v in metrics["zarv_server_port_listening"].samples
                              if l["name"] == name},
                             {("UDP", str(udp)): 1, ("TCP", str(tcp)): 1, ("TCP", str(http)): 1}, name)
            started = values(metrics, "zarv_server_start_time_seconds", name=name)
            self.assertEqual(len(started), 1, name)
            self.assertTrue(time.time() - 600 < started[0] <= time.time(), started)
            self.assertEqual(metrics["zarv_scrape_error"].values(name=name), [0])

        for name in records:
            self.assertEqual(box.zarv("stop", name).returncode, 0)
        box.wait_until(lambda: box.unit_property(f"assettocorsa@{SYSTEMD}.service", "ActiveState") == "inactive",
                       "the unit stops")
        box.wait_until(lambda: not box.pids_running(server_argv(records[DIRECT])), "the direct server ends")
        box.run("systemctl", "start", SERVICE)
        metrics = scrape()
        self.assertEqual((values(metrics, "zarv_server_up", name=SYSTEMD), values(metrics, "zarv_server_up", name=DIRECT)),
                         ([0], [0]))
        self.assertEqual(values(metrics, "zarv_server_start_time_seconds", name=SYSTEMD), [])

    def test_the_file_is_replaced_whole(self):
        box.run("systemctl", "start", SERVICE)
        # A reader in the box reads the file over and over while the service
        # rewrites it: every read must be a whole exposition, ending where
        # the last family ends.
        reader = box.start_process([box.BOX_PYTHON, "-c", READER, TEXTFILE])
        self.addCleanup(reader.kill)
        seen = set()
        for _ in range(15):
            box.run("systemctl", "start", SERVICE)
            seen.add(file_identity().split()[0])
        output, errors = reader.communicate(input="", timeout=box.WAIT_SECONDS)
        self.assertEqual(reader.returncode, 0, errors)
        reads, broken = map(int, output.split())
        self.assertGreater(reads, 0)
        self.assertEqual(broken, 0)
        self.assertGreater(len(seen), 1)  # a new file each time, renamed into place
        self.assertEqual(box.run("ls", "-A", TEXTFILE_DIR).stdout.split(), ["zarv.prom"])
        parse(box.read_file(TEXTFILE))

    def test_the_timer_runs_the_service(self):
        before = file_identity()
        box.run("systemctl", "start", TIMER)
        self.addCleanup(box.run, "systemctl", "stop", TIMER)
        box.wait_until(lambda: file_identity() not in ("", before), "the timer writes the file")

    def test_nothing_happens_without_the_directory(self):
        box.run("mv", TEXTFILE_DIR, TEXTFILE_DIR + ".away")
        self.addCleanup(box.run, "mv", TEXTFILE_DIR + ".away", TEXTFILE_DIR)
        box.run("systemctl", "start", SERVICE)
        self.assertEqual(box.unit_property(SERVICE, "ConditionResult"), "no")
        self.assertEqual(box.unit_property(SERVICE, "Result"), "success")
        self.assertFalse(box.path_exists(TEXTFILE_DIR))


# Reads the file until standard input ends; prints how many reads there were
# and how many of them were not the whole of a file that zarv writes.
READER = r"""
import select, sys
path, reads, broken = sys.argv[1], 0, 0
while not select.select([sys.stdin], [], [], 0)[0]:
    with open(path, "rb") as f:
        text = f.read()
    reads += 1
    last = text.rstrip(b"\n").rsplit(b"\n", 1)[-1]
    if not text.startswith(b"# HELP zarv_server_info ") or not (
            last.startswith(b"zarv_scrape_error{") or last.startswith(b"# TYPE zarv_scrape_error ")):
        broken += 1
print(reads, broken)
"""


if __name__ == "__main__":
    unittest.main()
