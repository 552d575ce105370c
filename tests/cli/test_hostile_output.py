"""What other users name reaches root's views only escaped, and --json stays
valid UTF-8 JSON whatever bytes they chose: process names that hold a
server's port, directories on the way to a server's files. And a server's
cfg that steam links to a device or a FIFO is looked at, never opened."""

import ctypes
import json
import os
import socket
import stat
import subprocess

from sandbox import SandboxTest, add_steam_user, as_steam, steam_ids, wait_until_port_held
from test_check import SERVERS, direct_paths, make_direct, make_systemd, systemd_paths

# A process name as any user can set it: the registry's old big-integer mark
# first, then an OSC title sequence and a byte that is not UTF-8.
HOSTILE_NAME = b"\xff\x1b]0;x\x07\xc3("
NAME_IN_JSON = "\ufffd\x1b]0;x\x07\ufffd("
NAME_IN_TEXT = r"\xff\x1b]0;x\x07\xc3("

HOLD_PORT = r"""
import socket, sys
with open("/proc/self/comm", "wb") as f:
    f.write(sys.argv[1].encode("latin-1"))
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[2])))
s.listen()
sys.stdout.write("ready\n")
sys.stdout.flush()
sys.stdin.read()
"""


class HostileProcessName(SandboxTest):
    def setUp(self):
        super().setUp()
        # Two direct servers, stopped; another program holds the first's TCP port.
        self.box.write_registry(json.dumps({"a": make_direct("a", (9600, 9601, 8081)),
                                            "b": make_direct("b", (9700, 9701, 8091))}))
        holder = subprocess.Popen(["/usr/bin/python3", "-c", HOLD_PORT, HOSTILE_NAME.decode("latin-1"), "9601"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"ready\n")
        self.assertTrue(wait_until_port_held("TCP", 9601))
        self.holder = holder.pid

    def json_of(self, *args):
        result = self.box.zarv(*args, "--json")
        self.assertEqual(result.stderr, b"")
        text = result.stdout.decode("utf-8")  # strict: any byte that is not UTF-8 fails here
        self.assertNotIn("\x1b", text)
        return json.loads(text)

    def test_every_json_view_holds_the_name_as_text_and_every_server(self):
        overview = self.json_of("status")
        self.assertEqual([server["name"] for server in overview["servers"]], ["a", "b"])
        tcp = overview["servers"][0]["ports"][1]
        self.assertEqual(tcp["other_processes"], [{"pid": self.holder, "name": NAME_IN_JSON, "server": None}])

        one = self.json_of("status", "a")
        self.assertEqual(one["ports"][1]["other_processes"], [{"pid": self.holder, "name": NAME_IN_JSON, "server": None}])
        self.assertEqual(one["name"], "a")

        check = self.json_of("check")
        self.assertEqual([server["name"] for server in check["servers"]], ["a", "b"])
        texts = [finding["text"] for finding in check["servers"][0]["findings"]]
        self.assertIn(f"ポート: TCP 9601 (TCP_PORT) はほかのプロセスが使っています: PID {self.holder} ({NAME_IN_TEXT})。",
                      texts)

    def test_every_text_view_shows_the_name_escaped(self):
        for args in (["status", "a"], ["check"], ["check", "a"]):
            with self.subTest(args=args):
                result = self.box.zarv(*args)
                self.assertNotIn(b"\x1b", result.stdout)
                self.assertNotIn(b"\xff", result.stdout)
                self.assertIn(NAME_IN_TEXT.encode(), result.stdout)


class HostileDirectoryName(SandboxTest):
    """The directory that keeps steam out of a server's file is named in
    check's reason; steam chose that name."""

    def test_the_directory_that_stops_steam_is_shown_escaped(self):
        add_steam_user()
        self.box.write_registry(json.dumps({"alpha": make_systemd("alpha")}))
        cfg, _ = systemd_paths("alpha")
        cfg_dir = os.path.dirname(cfg)
        # steam's own tree: the cfg directory moved into one with a name of
        # steam's choosing, which steam then locks itself out of, and a link
        # to where it went: the resolved way passes the planted name.
        for directory in ("/home/steam", "/home/steam/assetto_corsa", SERVERS, f"{SERVERS}/alpha"):
            os.chown(directory, *steam_ids())
        planted = f"{SERVERS}/alpha/\r\x1b[2K✅ x"
        os.mkdir(planted)
        os.rename(cfg_dir, f"{planted}/cfg")
        os.chown(planted, *steam_ids())
        as_steam("ln", "-s", f"{planted}/cfg", cfg_dir)
        as_steam("chmod", "0600", planted)

        result = self.box.zarv("check", "alpha")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertNotIn(b"\x1b", result.stdout)
        self.assertNotIn(b"\r", result.stdout)
        escaped = f"{SERVERS}/alpha/\\x0d\\x1b[2K✅ x"
        self.assertIn(f"❌ CFG: {cfg} を steam が読めません ({escaped} に steam の検索権限がありません)。",
                      result.stdout.decode().splitlines())

        document = json.loads(self.box.zarv("check", "alpha", "--json").stdout.decode("utf-8"))
        self.assertIn(f"CFG: {cfg} を steam が読めません ({escaped} に steam の検索権限がありません)。",
                      [finding["text"] for finding in document["servers"][0]["findings"]])


class OpenEvents:
    """Tells whether anything opened a file since the last look (inotify's
    IN_OPEN; finding a file with O_PATH is no open)."""

    IN_OPEN = 0x20

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def opened(self):
        try:
            return len(os.read(self.fd, 4096)) > 0
        except BlockingIOError:
            return False

    def close(self):
        os.close(self.fd)


class CfgLinkedToADevice(SandboxTest):
    def test_no_view_opens_what_is_not_a_regular_file(self):
        add_steam_user()
        self.box.write_registry(json.dumps({"a": make_direct("a")}))
        cfg, _ = direct_paths("a")
        device = os.path.join(self.box.scratch, "device")
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 5))  # /dev/zero's numbers, outside /dev
        fifo = os.path.join(self.box.scratch, "fifo")
        os.mkfifo(fifo, 0o666)
        os.chown(os.path.dirname(cfg), *steam_ids())
        for target in (device, fifo):
            os.unlink(cfg)
            as_steam("ln", "-s", target, cfg)
            events = OpenEvents(target)
            self.addCleanup(events.close)
            for args in (["status"], ["status", "a"], ["check"], ["check", "a"], ["status", "--json"],
                         ["status", "a", "--json"], ["check", "--json"]):
                with self.subTest(target=os.path.basename(target), args=args):
                    result = self.box.zarv(*args)
                    self.assertEqual(result.stderr, b"")
                    self.assertFalse(events.opened())

    def test_check_opens_no_device_or_fifo_for_the_entry_list_or_the_content(self):
        # steam's tree, where steam links the entry list and a car's content
        # directory to a device or a FIFO that it made in the tree.
        add_steam_user()
        self.box.write_registry(json.dumps({"alpha": make_systemd("alpha")}))
        _, entry = systemd_paths("alpha")
        game = "/home/steam/assetto_corsa"
        for directory in ("/home/steam", game, f"{game}/content", f"{game}/content/cars", SERVERS,
                          f"{SERVERS}/alpha", os.path.dirname(entry)):
            os.chown(directory, *steam_ids())
        car = f"{game}/content/cars/ks_toyota_gt86"
        os.rmdir(car)
        device = f"{game}/content/cars/ks_mazda_mx5_cup.device"
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 5))
        fifo = f"{game}/fifo"
        os.mkfifo(fifo, 0o666)
        for label, target in (("a device", device), ("a FIFO", fifo)):
            with self.subTest(label):
                for path in (entry, car):
                    if os.path.lexists(path):
                        os.unlink(path)
                # The entry list links to it; the car's directory is it, by a link within the tree.
                as_steam("ln", "-s", target, entry)
                as_steam("ln", "-s", os.path.relpath(target, os.path.dirname(car)), car)
                events = OpenEvents(target)
                self.addCleanup(events.close)
                for args in (["check", "alpha"], ["check", "--json"]):
                    result = self.box.zarv(*args)
                    self.assertEqual(result.stderr, b"")
                    self.assertFalse(events.opened(), args)
                lines = self.box.zarv("check", "alpha").stdout.decode().splitlines()
                self.assertIn(f"❌ ENTRY: {entry} は通常のファイルではありません。", lines)
                self.assertIn(f"⚠️ コンテンツ: 作業ディレクトリ {game} の content/cars/ks_toyota_gt86 はディレクトリではありません。",
                              lines)
