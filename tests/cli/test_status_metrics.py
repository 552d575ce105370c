"""status --all --prometheus: the registered servers in Prometheus's text
format, read back by a strict parser: every line valid, every family with
HELP and TYPE, every registration present, hostile names escaped, and what
could not be read left out and counted as a scrape error."""

import json
import os
import unittest

from exposition import ExpositionError, parse
from fixtures import record, server_dir
from sandbox import SandboxTest, add_steam_user, steam_ids
from test_status import RUNNING_ENABLED, Fleet, write_cfg

FAMILIES = {
    "zarv_server_info": "gauge",
    "zarv_server_up": "gauge",
    "zarv_server_enabled": "gauge",
    "zarv_server_restarts_total": "counter",
    "zarv_server_start_time_seconds": "gauge",
    "zarv_server_port_listening": "gauge",
    "zarv_server_failed": "gauge",
    "zarv_server_schedule_active": "gauge",
    "zarv_server_next_scheduled_seconds": "gauge",
    "zarv_scrape_error": "gauge",
}


def start_time(pid):
    """When the process started, in seconds since the epoch, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/stat") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    return boot + ticks // os.sysconf("SC_CLK_TCK")


class MetricsTest(SandboxTest):

    def metrics(self, env=None):
        result = self.box.zarv("status", "--all", "--prometheus", env=env)
        self.assertRun(result, 0)
        try:
            families = parse(result.stdout)
        except ExpositionError as error:
            self.fail(f"{error}\n{result.stdout.decode()}")
        self.assertEqual({name: family.type for name, family in families.items()}, FAMILIES)
        for family in families.values():
            self.assertTrue(family.help, family.name)
        return families


class FleetMetrics(Fleet, MetricsTest):

    def test_every_server_with_its_state_ports_and_start(self):
        env = self.box.env(ZARV_STUB_SHOW_1=RUNNING_ENABLED + "\nNRestarts=3",
                           ZARV_STUB_SHOW_2="ActiveState=activating\nSubState=auto-restart\nMainPID=0\n"
                                            "UnitFileState=disabled\nNRestarts=17")
        m = self.metrics(env)
        info = {labels["name"]: labels for _, labels, _ in m["zarv_server_info"].samples}
        self.assertEqual(list(info), list(self.registry))
        self.assertEqual({name: (labels["mode"], labels["state"]) for name, labels in info.items()},
                         {"鈴鹿サーバー": ("direct", "running"), "fuji": ("direct", "stopped"),
                          "alpha": ("systemd", "running"), "bad": ("unknown", "broken-record"),
                          "東 京": ("systemd", "unusable-name"), "loop": ("systemd", "auto-restart")})
        self.assertEqual(info["alpha"]["cfg"], f"{server_dir('alpha')}/cfg/server_cfg.ini")
        self.assertEqual(info["bad"]["cfg"], "")

        # A broken record's state is not known: no up sample, but an error.
        self.assertEqual({labels["name"]: (labels["mode"], value) for _, labels, value in m["zarv_server_up"].samples},
                         {"鈴鹿サーバー": ("direct", 1), "fuji": ("direct", 0), "alpha": ("systemd", 1),
                          "東 京": ("systemd", 0), "loop": ("systemd", 0)})
        # loop's cfg (the template's fixed one) is missing: its ports are not known.
        self.assertEqual(m["zarv_scrape_error"].by("name"),
                         {"鈴鹿サーバー": 0, "fuji": 0, "alpha": 0, "bad": 1, "東 京": 0, "loop": 1})
        self.assertEqual(m["zarv_server_enabled"].by("name"), {"alpha": 1, "loop": 0})
        self.assertEqual(m["zarv_server_restarts_total"].by("name"), {"alpha": 3, "loop": 17})
        # alpha's MainPID is no process here, so only the direct server has a start.
        self.assertEqual(m["zarv_server_start_time_seconds"].by("name"), {"鈴鹿サーバー": start_time(self.server_pid)})

        ports = {(labels["name"], labels["protocol"], labels["port"]): value
                 for _, labels, value in m["zarv_server_port_listening"].samples}
        self.assertEqual(ports, {
            ("鈴鹿サーバー", "UDP", "9600"): 1, ("鈴鹿サーバー", "TCP", "9601"): 1, ("鈴鹿サーバー", "TCP", "8081"): 1,
            # Held, but by another program: not the server listening.
            ("fuji", "UDP", "9700"): 0, ("fuji", "TCP", "9701"): 0, ("fuji", "TCP", "8091"): 0,
            ("alpha", "UDP", "9800"): 0, ("alpha", "TCP", "9801"): 0, ("alpha", "TCP", "8101"): 0,
        })

    def test_systemd_that_cannot_answer(self):
        m = self.metrics(self.box.env(ZARV_STUB_SHOW_STATUS="1"))
        self.assertEqual(m["zarv_server_up"].by("name"), {"鈴鹿サーバー": 1, "fuji": 0, "東 京": 0})
        errors = m["zarv_scrape_error"].by("name")
        self.assertEqual((errors["alpha"], errors["loop"], errors["fuji"]), (1, 1, 0))
        self.assertEqual(m["zarv_server_restarts_total"].samples, [])


class Hostile(MetricsTest):

    def test_names_and_paths_are_escaped(self):
        add_steam_user()
        cfg = '/home/fleet/"q"\\b/server_cfg.ini'
        write_cfg(cfg, 9900, 9901, 9901)  # TCP_PORT and HTTP_PORT the same port
        names = ['say "hi"', "back\\slash", "two\nlines", "tab\there", "末尾\\", "{x=\"1\"} 1\nzarv_server_up 1"]
        registry = {name: record(cfg, "/e") for name in names}
        registry["missing cfg"] = record("/home/fleet/none.ini", "/e")
        self.box.write_registry(json.dumps(registry))
        m = self.metrics()
        self.assertEqual([labels["name"] for _, labels, _ in m["zarv_server_info"].samples], list(registry))
        self.assertEqual(m["zarv_server_info"].values(cfg=cfg), [1] * len(names))
        self.assertEqual(m["zarv_server_up"].by("name"), dict.fromkeys(registry, 0))
        # One sample for the port that two settings name.
        self.assertEqual(sorted((l["protocol"], l["port"]) for _, l, _ in m["zarv_server_port_listening"].samples
                                if l["name"] == names[0]), [("TCP", "9901"), ("UDP", "9900")])
        self.assertEqual(m["zarv_scrape_error"].by("name"), {**dict.fromkeys(names, 0), "missing cfg": 1})

    def test_an_empty_registry_still_describes_every_family(self):
        self.box.write_registry("{}")
        for family in self.metrics().values():
            self.assertEqual(family.samples, [], family.name)

    def test_usage_errors(self):
        for args in (["status", "--prometheus"], ["status", "--all", "--json", "--prometheus"],
                     ["status", "x", "--prometheus"], ["list", "--prometheus"], ["status", "--all", "--output", "f"]):
            with self.subTest(args=args):
                result = self.box.zarv(*args)
                self.assertEqual((result.returncode, result.stdout), (2, b""))


class Parser(unittest.TestCase):
    """The parser itself refuses what the format forbids, so the tests above
    can trust it."""

    def test_refuses_broken_text(self):
        good = "# HELP a x\n# TYPE a gauge\na{n=\"v\"} 1\n"
        parse(good)
        for text in ('a{n="v\\t"} 1\n', 'a{n="v} 1\n', "a 1,5\n", "a{n=\"v\"}1\n", "a 1",
                     good + "# TYPE a gauge\n", good + 'a{n="v"} 2\n',
                     good + "# HELP b y\nb 1\na{n=\"w\"} 1\n", "9a 1\n"):
            with self.subTest(text=text):
                with self.assertRaises(ExpositionError):
                    parse(text)


class Output(MetricsTest):
    """--output: the file replaced atomically, and only in a directory where
    nobody but root (or the caller) could swap what zarv writes."""

    def setUp(self):
        super().setUp()
        self.box.write_registry(json.dumps({"a": record("/x/cfg.ini", "/x/entry.ini")}))
        self.dir = os.path.join(self.box.scratch, "textfile")
        os.mkdir(self.dir, 0o755)
        self.path = os.path.join(self.dir, "zarv.prom")

    def write(self, status=0, stdout=""):
        result = self.box.zarv("status", "--all", "--prometheus", "--output", self.path)
        self.assertRun(result, status, stdout)
        return result

    def test_replaces_the_file_with_what_it_prints(self):
        # A link in the file's place is replaced, not followed.
        victim = os.path.join(self.box.scratch, "victim")
        with open(victim, "w") as f:
            f.write("keep\n")
        os.symlink(victim, self.path)
        self.write()
        with open(victim) as f:
            self.assertEqual(f.read(), "keep\n")
        first = os.lstat(self.path)
        self.write()
        second = os.lstat(self.path)
        self.assertNotEqual(first.st_ino, second.st_ino)  # a new file renamed into place
        self.assertEqual(second.st_mode & 0o7777, 0o644)
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), self.box.zarv("status", "--all", "--prometheus").stdout)
        self.assertEqual(os.listdir(self.dir), ["zarv.prom"])  # no temporary left

    def test_a_missing_directory_is_left_missing(self):
        os.rmdir(self.dir)
        self.write(0, f"⚠️ {self.path} のディレクトリがないため、メトリクスを書き込みませんでした。\n")
        self.assertFalse(os.path.lexists(self.dir))

    def test_refuses_a_directory_others_could_change(self):
        add_steam_user()
        elsewhere = os.path.join(self.box.scratch, "elsewhere")
        os.mkdir(elsewhere)
        cases = {
            "a link in its place": lambda: (os.rmdir(self.dir), os.symlink(elsewhere, self.dir)),
            "writable by others": lambda: os.chmod(self.dir, 0o777),
            "writable by its group": lambda: os.chmod(self.dir, 0o775),
            "another user's": lambda: os.chown(self.dir, *steam_ids()),
        }
        for case, make in cases.items():
            with self.subTest(case=case):
                if os.path.islink(self.dir):
                    os.unlink(self.dir)
                else:
                    os.rmdir(self.dir)
                os.mkdir(self.dir, 0o755)
                make()
                result = self.write(1, None)
                self.assertTrue(result.stdout.decode().startswith(f"❌ {self.path} のディレクトリ"), result.stdout)
                self.assertEqual(os.listdir(self.dir), [])
                self.assertEqual(os.listdir(elsewhere), [])
