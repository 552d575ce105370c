"""check [NAME]: a pre-flight of the registrations over a small tree of
server files, one finding per line; exit 1 when any finding is an error.
--json: one JSON document on standard output and nothing else, with the same
findings and exit status as the text form."""

import errno
import json
import os
import shutil
import socket
import subprocess

from fixtures import DEFAULT_ACSERVER, GAME_DIR, NO_SERVERS, TEMPLATE, TEMPLATE_TEXT, record, unusable_name
from sandbox import STANDIN, SYSTEM_PATH, ZARV, SandboxTest, add_steam_user, as_steam, steam_ids, wait_until_port_held

DIRECT = "/home/steam/direct"
DIRECT_AC = f"{DIRECT}/acServer"
SERVERS = "/home/steam/assetto_corsa/servers"
SYMBOLS = ("==== ", "✅ ", "⚠️ ", "❌ ")
# The findings' marks as --json names them, and the headings' modes.
LEVELS = {"✅ ": "ok", "⚠️ ": "warning", "❌ ": "error"}
HEADINGS = {"==== systemd 管理サーバー '": "systemd", "==== 手動サーバー '": "direct", "==== '": None}


def write(path, text="", mode=0o644, owner=(0, 0)):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="") as f:
        f.write(text)
    os.chown(path, *owner)
    os.chmod(path, mode)


def acl(mode, uid, rights):
    """An access control list as the kernel stores it: the owner's, group's
    and others' rights from `mode`, and `rights` for the user `uid`."""
    no_id = 0xFFFFFFFF
    group = (mode >> 3) & 7
    entries = [(0x01, (mode >> 6) & 7, no_id), (0x02, rights, uid), (0x04, group, no_id),
               (0x10, rights | group, no_id), (0x20, mode & 7, no_id)]
    return (2).to_bytes(4, "little") + b"".join(
        tag.to_bytes(2, "little") + perm.to_bytes(2, "little") + id_.to_bytes(4, "little")
        for tag, perm, id_ in entries)


def cfg_text(udp, tcp, http):
    return f"[SERVER]\nNAME=test\nUDP_PORT={udp}\nTCP_PORT={tcp}\nHTTP_PORT={http}\n"


def direct_paths(name):
    return f"{DIRECT}/{name}/server_cfg.ini", f"{DIRECT}/{name}/entry_list.ini"


def make_direct(name, ports=(9600, 9600, 8081)):
    """A direct server's files under DIRECT; returns its record."""
    if not os.path.exists(DIRECT_AC):
        os.makedirs(DIRECT, exist_ok=True)
        shutil.copy(STANDIN, DIRECT_AC)
        os.chmod(DIRECT_AC, 0o755)
    cfg, entry = direct_paths(name)
    write(cfg, cfg_text(*ports))
    write(entry, "[CAR_0]\n")
    return record(cfg, entry, DIRECT_AC)


def systemd_paths(name):
    return f"{SERVERS}/{name}/cfg/server_cfg.ini", f"{SERVERS}/{name}/cfg/entry_list.ini"


def make_systemd(name, ports=(9700, 9701, 8090)):
    """The fixed files the template runs a server with, and the template;
    returns a record that names those same files."""
    if not os.path.exists(DEFAULT_ACSERVER):
        os.makedirs(os.path.dirname(DEFAULT_ACSERVER), exist_ok=True)
        shutil.copy(STANDIN, DEFAULT_ACSERVER)
        os.chmod(DEFAULT_ACSERVER, 0o755)
    cfg, entry = systemd_paths(name)
    write(cfg, cfg_text(*ports))
    write(entry, "[CAR_0]\n")
    write(TEMPLATE, TEMPLATE_TEXT)
    return record(cfg, entry, DEFAULT_ACSERVER, use_systemd=True)


class CheckTest(SandboxTest):
    def check(self, *args, env=None, cwd=None):
        result = self.box.zarv("check", *args, env=env, cwd=cwd)
        lines = result.stdout.decode().splitlines()
        for line in lines:
            if line and line != NO_SERVERS.rstrip("\n"):
                self.assertTrue(line.startswith(SYMBOLS), lines)
        self.assertEqual(result.stderr, b"", result.stderr)
        self.assertEqual(self.box.stub_calls(), [])  # never asks systemd or sudo
        return result, lines

    def assertFindings(self, args, status, expected, absent=(), **kwargs):
        result, lines = self.check(*args, **kwargs)
        self.assertEqual(result.returncode, status, lines)
        for line in expected:
            self.assertIn(line, lines)
        for line in absent:
            self.assertNotIn(line, lines)
        return lines


class Refusals(CheckTest):
    def test_unregistered_name_and_empty_registry(self):
        self.assertRun(self.check("x")[0], 0, "❌ 'x' は登録されていません。\n")
        self.assertRun(self.check()[0], 0, NO_SERVERS)
        self.box.write_registry("{}")
        self.assertRun(self.check()[0], 0, NO_SERVERS)
        self.box.write_registry(json.dumps({"a": make_direct("a")}))
        self.assertRun(self.check("A")[0], 0, "❌ 'A' は登録されていません。\n")

    def test_a_record_that_is_not_an_object(self):
        self.box.write_registry(json.dumps({"w": "not a record", "a": make_direct("a")}))
        lines = self.assertFindings([], 1, ["==== 'w' ====", "❌ 登録内容が JSON オブジェクトではありません。"])
        self.assertIn("==== 手動サーバー 'a' ====", lines)


class DirectServers(CheckTest):
    def test_a_good_server_passes(self):
        self.box.write_registry(json.dumps({"good": make_direct("good")}))
        cfg, entry = direct_paths("good")
        expected = ("==== 手動サーバー 'good' ====\n"
                    f"✅ AC: {DIRECT_AC} を実行できます。\n"
                    f"✅ AC: {DIRECT_AC} は root の権限で実行されます。\n"
                    f"✅ CFG: {cfg} を読めます。\n"
                    f"✅ ENTRY: {entry} を読めます。\n"
                    "✅ ポート: UDP_PORT=9600, TCP_PORT=9600, HTTP_PORT=8081 はほかと重なりません。\n")
        self.assertRun(self.check()[0], 0, expected)
        self.assertRun(self.check("good")[0], 0, expected)

    def test_faults_in_the_paths(self):
        cfg, entry = direct_paths("s")
        not_executable = f"{DIRECT}/plain-file"
        cases = [
            # label, record changes, what to do first, expected lines, status, cwd, PATH head
            ("missing executable", {"acServer": f"{DIRECT}/missing"}, None,
             [f"❌ AC: {DIRECT}/missing がありません。"], 1, None, None),
            ("executable without execute permission", {"acServer": not_executable},
             lambda: write(not_executable, "#!/bin/sh\n", 0o644),
             [f"❌ AC: {not_executable} を実行できません: Permission denied"], 1, None, None),
            ("a directory as cfg", {"cfg": DIRECT}, None,
             [f"❌ CFG: {DIRECT} は通常のファイルではありません。"], 1, None, None),
            ("missing entry", {"entry": entry + ".gone"}, None,
             [f"❌ ENTRY: {entry}.gone がありません。"], 1, None, None),
            ("entry member missing", {"entry": None}, None,
             ["❌ 登録に \"entry\" がありません。"], 1, None, None),
            ("bare program name found in PATH", {"acServer": "acServer"}, None,
             ["⚠️ AC: acServer は PATH から探されます。", f"✅ AC: {DIRECT_AC} を実行できます。"], 0, None, DIRECT),
            ("bare program name not in PATH", {"acServer": "no-such-server"}, None,
             ["⚠️ AC: no-such-server は PATH から探されます。", "❌ AC: no-such-server が PATH に見つかりません。"],
             1, None, None),
            ("relative paths, from the directory they are relative to",
             {"cfg": "s/server_cfg.ini", "entry": "s/entry_list.ini"}, None,
             ["⚠️ CFG: s/server_cfg.ini は相対パスです。start を実行するディレクトリによって指す先が変わります。",
              "✅ CFG: s/server_cfg.ini を読めます。",
              "⚠️ ENTRY: s/entry_list.ini は相対パスです。start を実行するディレクトリによって指す先が変わります。",
              "✅ ENTRY: s/entry_list.ini を読めます。",
              "✅ ポート: UDP_PORT=9600, TCP_PORT=9600, HTTP_PORT=8081 はほかと重なりません。"], 0, DIRECT, None),
            ("relative paths, from elsewhere", {"cfg": "s/server_cfg.ini"}, None,
             ["⚠️ CFG: s/server_cfg.ini は相対パスです。start を実行するディレクトリによって指す先が変わります。",
              "❌ CFG: s/server_cfg.ini がありません。"], 1, None, None),
        ]
        for label, changes, prepare, expected, status, cwd, path_head in cases:
            with self.subTest(label):
                server = make_direct("s")
                for key, value in changes.items():
                    if value is None:
                        del server[key]
                    else:
                        server[key] = value
                if prepare:
                    prepare()
                self.box.write_registry(json.dumps({"s": server}))
                env = self.box.env(PATH=f"{path_head}:{SYSTEM_PATH}") if path_head else None
                self.assertFindings(["s"], status, expected, env=env, cwd=cwd)

    def test_files_the_tools_user_cannot_read(self):
        server = make_direct("s")
        cfg, entry = direct_paths("s")
        os.chmod(cfg, 0o600)  # root's; zarv runs as nobody below
        self.box.write_registry(json.dumps({"s": server}))
        result = subprocess.run(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", ZARV, "check", "s"],
            capture_output=True, env=self.box.env(), cwd="/", timeout=60)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(result.returncode, 1, lines)
        self.assertEqual(lines, ["==== 手動サーバー 's' ====",
                                 f"✅ AC: {DIRECT_AC} を実行できます。",
                                 f"❌ CFG: {cfg} を読めません: Permission denied",
                                 f"✅ ENTRY: {entry} を読めます。"])


class SystemdServers(CheckTest):
    def test_a_good_server_passes(self):
        add_steam_user()
        self.box.write_registry(json.dumps({"alpha": make_systemd("alpha")}))
        cfg, entry = systemd_paths("alpha")
        os.chown(GAME_DIR, *steam_ids())
        self.assertRun(self.check("alpha")[0], 0,
                       "==== systemd 管理サーバー 'alpha' ====\n"
                       "✅ ユニット名 assettocorsa@alpha.service を systemd はそのまま使えます。\n"
                       f"✅ テンプレート {TEMPLATE} は同梱の内容と同じです。\n"
                       f"✅ AC: {DEFAULT_ACSERVER} を steam が実行できます。\n"
                       f"✅ CFG: {cfg} を steam が読めます。\n"
                       f"✅ ENTRY: {entry} を steam が読めます。\n"
                       f"✅ 作業ディレクトリ {GAME_DIR} に steam が書き込めます。\n"
                       "✅ ポート: UDP_PORT=9700, TCP_PORT=9701, HTTP_PORT=8090 はほかと重なりません。\n")

    def test_what_the_steam_user_may_reach(self):
        add_steam_user()
        steam_uid, steam_gid = steam_ids()
        cfg, entry = systemd_paths("alpha")
        cfg_dir = os.path.dirname(cfg)
        refused = f"❌ CFG: {cfg} を steam が読めません (読み取り権限がありません)。"
        readable = f"✅ CFG: {cfg} を steam が読めます。"
        cases = [
            # label, path, mode, owner, expected line, status
            ("root's file, mode 0600", cfg, 0o600, (0, 0), refused, 1),
            ("steam's file, mode 0600", cfg, 0o600, (steam_uid, steam_gid), readable, 0),
            ("group steam may read", cfg, 0o640, (0, steam_gid), readable, 0),
            ("others may read", cfg, 0o604, (0, 0), readable, 0),
            ("the owner's bits apply to the owner, not the group's", cfg, 0o040, (steam_uid, steam_gid), refused, 1),
            ("a directory steam can't search", cfg_dir, 0o700, (0, 0),
             f"❌ CFG: {cfg} を steam が読めません ({cfg_dir} に steam の検索権限がありません)。", 1),
            ("an executable only root may run", DEFAULT_ACSERVER, 0o744, (0, 0),
             f"❌ AC: {DEFAULT_ACSERVER} を steam が実行できません (実行権限がありません)。", 1),
        ]
        for label, path, mode, owner, line, status in cases:
            with self.subTest(label):
                self.box.write_registry(json.dumps({"alpha": make_systemd("alpha")}))
                os.chown(path, *owner)
                os.chmod(path, mode)
                self.assertFindings(["alpha"], status, [line])
                os.chown(path, 0, 0)
                os.chmod(path, 0o755 if os.path.isdir(path) or path == DEFAULT_ACSERVER else 0o644)

    def test_access_control_lists_count(self):
        add_steam_user()
        steam_uid, _ = steam_ids()
        cfg, _ = systemd_paths("alpha")
        cfg_dir = os.path.dirname(cfg)
        refused = f"❌ CFG: {cfg} を steam が読めません (読み取り権限がありません)。"
        readable = f"✅ CFG: {cfg} を steam が読めます。"
        cases = [
            # label, path, mode, steam's rights in the list, expected line, status
            ("a list lets steam read root's file", cfg, 0o600, 0o4, readable, 0),
            ("a list keeps steam from a file others may read", cfg, 0o644, 0, refused, 1),
            ("a list lets steam search root's directory", cfg_dir, 0o700, 0o1, readable, 0),
            ("a list keeps steam out of a directory others may search", cfg_dir, 0o755, 0,
             f"❌ CFG: {cfg} を steam が読めません ({cfg_dir} に steam の検索権限がありません)。", 1),
        ]
        for label, path, mode, steam_rights, line, status in cases:
            with self.subTest(label):
                self.box.write_registry(json.dumps({"alpha": make_systemd("alpha")}))
                os.chmod(path, mode)
                try:
                    os.setxattr(path, "system.posix_acl_access", acl(mode, steam_uid, steam_rights))
                except OSError as error:
                    if error.errno == errno.EOPNOTSUPP:
                        self.skipTest("no access control lists under /home")
                    raise
                self.assertFindings(["alpha"], status, [line])
                os.removexattr(path, "system.posix_acl_access")
                os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)

    def test_no_steam_user(self):
        self.box.write_registry(json.dumps({"alpha": make_systemd("alpha")}))
        cfg, _ = systemd_paths("alpha")
        self.assertFindings(["alpha"], 1, [
            "❌ ユーザー steam が存在しません。systemd はこのユーザーでサーバーを動かします。",
            f"✅ CFG: {cfg} があります。"])

    def test_the_template(self):
        add_steam_user()
        cases = [
            ("missing", lambda: os.unlink(TEMPLATE),
             f"❌ テンプレート {TEMPLATE} がありません。systemd 管理で起動できません。", 1),
            ("edited", lambda: write(TEMPLATE, TEMPLATE_TEXT.replace("RestartSec=5", "RestartSec=30")),
             f"⚠️ テンプレート {TEMPLATE} は同梱の内容と異なります。", 0),
            ("a dangling link", lambda: (os.unlink(TEMPLATE), os.symlink("/nonexistent", TEMPLATE)),
             f"❌ テンプレート {TEMPLATE} を読めません: No such file or directory", 1),
        ]
        for label, change, line, status in cases:
            with self.subTest(label):
                self.box.write_registry(json.dumps({"alpha": make_systemd("alpha")}))
                change()
                self.assertFindings(["alpha"], status, [line])
                if os.path.lexists(TEMPLATE):
                    os.unlink(TEMPLATE)

    def test_registered_paths_that_systemd_does_not_use(self):
        add_steam_user()
        server = make_systemd("alpha")
        cfg, entry = systemd_paths("alpha")
        server.update({"cfg": "/srv/alpha.ini", "acServer": "/opt/acServer"})
        self.box.write_registry(json.dumps({"alpha": server}))
        lines = self.assertFindings(["alpha"], 0, [
            f"⚠️ 登録された AC /opt/acServer は systemd では使われません。使われるのは {DEFAULT_ACSERVER} です。",
            f"⚠️ 登録された CFG /srv/alpha.ini は systemd では使われません。使われるのは {cfg} です。"])
        self.assertFalse([line for line in lines if "登録された ENTRY" in line], lines)

    def test_a_name_systemd_would_escape(self):
        add_steam_user()
        self.box.write_registry(json.dumps({"my server": make_systemd("my server")}))
        lines = self.assertFindings(["my server"], 1, [
            "❌ " + unusable_name("my server")])
        self.assertFalse([line for line in lines if "CFG" in line or "ENTRY" in line or "ポート" in line], lines)


class CommandLines(CheckTest):
    def test_registrations_that_run_one_command_line(self):
        add_steam_user()
        a = make_direct("a")
        s = make_systemd("s")
        cfg, entry = systemd_paths("s")
        self.box.write_registry(json.dumps({
            "a": a, "b": dict(a),  # registered twice
            "s": s, "d": record(cfg, entry, DEFAULT_ACSERVER),  # what the unit of s runs
            "e": make_direct("e", (9650, 9651, 8085)),
        }))
        same = "❌ '{}' と '{}' のサーバーは同じコマンドラインで起動されます。手動サーバーの stop で両方のサーバーが止まります。"
        lines = self.assertFindings([], 1, [same.format("a", "b"), same.format("b", "a"),
                                            same.format("s", "d"), same.format("d", "s")])
        self.assertEqual(sum("同じコマンドライン" in line for line in lines), 4, lines)
        self.assertFindings(["b"], 1, [same.format("b", "a")], absent=[same.format("a", "b")])
        lines = self.assertFindings(["e"], 0, [])
        self.assertFalse(any("同じコマンドライン" in line for line in lines), lines)


class Ports(CheckTest):
    def test_a_port_in_two_registrations(self):
        add_steam_user()
        # s's registered cfg holds a's ports, but systemd runs it with its
        # fixed file, whose ports are its own.
        s = make_systemd("s", (9700, 9701, 8090))
        s["cfg"] = direct_paths("a")[0]
        self.box.write_registry(json.dumps({
            "a": make_direct("a", (9600, 9600, 8081)),
            "b": make_direct("b", (9601, 9602, 8081)),
            "c": make_direct("c", (9602, 9603, 8083)),  # UDP 9602 is not b's TCP 9602
            "d": make_direct("d", (9604, 9605, 9600)),  # HTTP_PORT is TCP, as a's TCP_PORT
            "s": s,
        }))
        http_clash = "❌ ポート: TCP 8081 が 'a' の HTTP_PORT と 'b' の HTTP_PORT で重なっています。"
        tcp_clash = "❌ ポート: TCP 9600 が 'a' の TCP_PORT と 'd' の HTTP_PORT で重なっています。"
        c_fine = "✅ ポート: UDP_PORT=9602, TCP_PORT=9603, HTTP_PORT=8083 はほかと重なりません。"
        s_fine = "✅ ポート: UDP_PORT=9700, TCP_PORT=9701, HTTP_PORT=8090 はほかと重なりません。"

        lines = self.assertFindings([], 1, [http_clash, tcp_clash, c_fine, s_fine])
        self.assertEqual(lines.count(http_clash), 2, lines)  # under a and under b
        self.assertEqual(lines.count(tcp_clash), 2, lines)
        # Under a, b and d, each clash naming both servers.
        self.assertEqual([line for line in lines if line.startswith("❌")],
                         [tcp_clash, http_clash, http_clash, tcp_clash])
        # One name is still compared with all the others.
        self.assertFindings(["a"], 1, [http_clash, tcp_clash])
        self.assertFindings(["b"], 1, [http_clash], absent=[tcp_clash])
        self.assertFindings(["c"], 0, [c_fine])
        self.assertFindings(["s"], 0, [s_fine])

    def test_tcp_and_http_port_of_one_server(self):
        self.box.write_registry(json.dumps({"e": make_direct("e", (9700, 9700, 9700))}))
        self.assertFindings([], 1, ["❌ ポート: TCP 9700 が 'e' の TCP_PORT と 'e' の HTTP_PORT で重なっています。"])

    def test_what_the_cfg_holds(self):
        cfg, _ = direct_paths("s")
        cases = [
            ("unmatched bracket", "[SERVER\nUDP_PORT=1\n",
             [f"⚠️ ポート: {cfg} を解析できません: 1 行目: unmatched '['"]),
            ("a key twice", "[SERVER]\nUDP_PORT=1\nUDP_PORT=2\n",
             [f"⚠️ ポート: {cfg} を解析できません: 3 行目: duplicate key name"]),
            ("values that are not ports, and a missing key", "[SERVER]\nUDP_PORT=abc\nTCP_PORT=70000\n",
             ["⚠️ ポート: UDP_PORT の値 'abc' はポート番号ではありません。",
              "⚠️ ポート: TCP_PORT の値 '70000' はポート番号ではありません。",
              f"⚠️ ポート: {cfg} の [SERVER] に HTTP_PORT がありません。"]),
            ("keys of another section", "[OTHER]\nUDP_PORT=9600\n",
             [f"⚠️ ポート: {cfg} の [SERVER] に {key} がありません。" for key in ("UDP_PORT", "TCP_PORT", "HTTP_PORT")]),
            ("byte-order mark, CRLF line ends and comments",
             "\ufeff; made on Windows\r\n[SERVER]\r\n# ports\r\nUDP_PORT = 9600\r\nTCP_PORT=9601\r\nHTTP_PORT=8081\r\n",
             ["✅ ポート: UDP_PORT=9600, TCP_PORT=9601, HTTP_PORT=8081 はほかと重なりません。"]),
        ]
        for label, text, expected in cases:
            with self.subTest(label):
                server = make_direct("s")
                write(cfg, text)
                self.box.write_registry(json.dumps({"s": server}))
                lines = self.assertFindings(["s"], 0, expected)
                if not expected[0].startswith("✅"):
                    self.assertFalse([line for line in lines if line.startswith("✅ ポート")], lines)


class WorkingDirectory(CheckTest):
    def test_whether_steam_can_work_in_the_game_directory(self):
        add_steam_user()
        uid, gid = steam_ids()
        what = f"作業ディレクトリ {GAME_DIR}"
        cases = [
            # label, owner, mode, expected line, status
            ("steam's", (uid, gid), 0o755, f"✅ {what} に steam が書き込めます。", 0),
            ("root's, readable", (0, 0), 0o755, f"⚠️ {what} に steam が書き込めません。サーバーが自分のファイルを作れません。", 0),
            ("root's, closed", (0, 0), 0o700, f"❌ {what} に steam が入れません。", 1),
        ]
        for label, owner, mode, line, status in cases:
            with self.subTest(label):
                self.box.write_registry(json.dumps({"alpha": make_systemd("alpha")}))
                os.chown(GAME_DIR, *owner)
                os.chmod(GAME_DIR, mode)
                self.assertFindings(["alpha"], status, [line])
                os.chmod(GAME_DIR, 0o755)


class HostileFiles(CheckTest):
    """What steam can put in place of a server's cfg is never read as root,
    never blocks, is never read whole when huge, and never reaches root's
    terminal with its control characters."""

    def setUp(self):
        super().setUp()
        add_steam_user()
        self.box.write_registry(json.dumps({"alpha": make_systemd("alpha")}))
        self.cfg, _ = systemd_paths("alpha")
        os.chown(os.path.dirname(self.cfg), *steam_ids())

    def replace_cfg(self, make):
        os.unlink(self.cfg)
        make()

    def test_a_fifo_is_not_waited_on(self):
        self.replace_cfg(lambda: as_steam("mkfifo", self.cfg))
        lines = self.assertFindings(["alpha"], 1, [f"❌ CFG: {self.cfg} は通常のファイルではありません。"])
        self.assertFalse(any("ポート" in line for line in lines), lines)

    def test_a_huge_sparse_cfg_is_not_read(self):
        self.replace_cfg(lambda: (as_steam("truncate", "-s", "8G", self.cfg)))
        self.assertFindings(["alpha"], 0, [f"⚠️ ポート: {self.cfg} は 1 MiB を超えるため読みません。ポートは確かめていません。"])

    def test_a_link_to_a_root_only_file_is_read_with_steams_rights(self):
        write("/root-only/server_cfg.ini", cfg_text(9700, 9701, 8090), mode=0o600)
        self.replace_cfg(lambda: as_steam("ln", "-s", "/root-only/server_cfg.ini", self.cfg))
        lines = self.assertFindings(["alpha"], 1, [f"❌ CFG: {self.cfg} を steam が読めません (読み取り権限がありません)。"])
        self.assertFalse(any("ポート" in line for line in lines), lines)

    def test_control_characters_in_values_are_shown_escaped(self):
        write(self.cfg, "[SERVER]\nUDP_PORT=9700\nTCP_PORT=\x1b[1A\x1b[2K\x9b9600\nHTTP_PORT=8090\n")
        result, lines = self.check("alpha")
        self.assertNotIn(b"\x1b", result.stdout)
        self.assertNotIn("\x9b".encode(), result.stdout)
        self.assertIn("⚠️ ポート: TCP_PORT の値 '\\x1b[1A\\x1b[2K\\x9b9600' はポート番号ではありません。", lines)


class PortsInUse(CheckTest):
    def test_a_port_another_program_holds_while_the_server_is_stopped(self):
        self.box.write_registry(json.dumps({"a": make_direct("a", (9600, 9601, 8081))}))
        holder = socket.socket()
        holder.bind(("0.0.0.0", 9601))
        holder.listen()
        self.addCleanup(holder.close)
        with open("/proc/self/comm") as f:
            name = f.read().strip()
        self.assertFindings(["a"], 1, [f"❌ ポート: TCP 9601 (TCP_PORT) はほかのプロセスが使っています: PID {os.getpid()} ({name})。"])
        # The server itself holding its ports is no fault.
        holder.close()
        self.assertRun(self.box.zarv("start", "a"), 0)
        cfg, entry = direct_paths("a")
        self.box.wait_for_process([DIRECT_AC, "-c", cfg, "-e", entry])
        self.assertTrue(wait_until_port_held("TCP", 9601))
        self.assertFindings(["a"], 0, [], absent=[])




class JsonTest(SandboxTest):
    """--json runs, and a registry of every kind of record (list's --json is tried on it too)."""

    def json_run(self, *args):
        """Runs zarv with --json; returns (exit status, the parsed document)
        after checking that the output is one JSON document on one line."""
        result = self.box.zarv(*args, "--json")
        detail = f"\nstdout: {result.stdout!r}\nstderr: {result.stderr!r}"
        self.assertEqual(result.stderr, b"", detail)
        out = result.stdout.decode()
        self.assertTrue(out.endswith("}\n") and out.count("\n") == 1, detail)
        return result.returncode, json.loads(out)

    def mixed_registry(self):
        """A systemd-managed server, a direct one, and broken records: one
        that is no object, one that lacks its members, one with members of
        other JSON types."""
        add_steam_user()
        registry = {
            "alpha": make_systemd("alpha"),
            "直接": make_direct("直接"),
            "broken": "not a record",
            "bare": {"use_systemd": 1},
            "typed": {"cfg": 10 ** 30, "entry": ["e"], "acServer": None, "use_systemd": "yes"},
        }
        self.box.write_registry(json.dumps(registry))
        return registry


class CheckJson(JsonTest):
    def text_findings(self, *args):
        """The text form of check, parsed: (exit status, [(name, mode,
        [(level, text)])])."""
        result = self.box.zarv("check", *args)
        servers = []
        for line in result.stdout.decode().splitlines():
            if not line:
                continue
            heading = next((h for h in HEADINGS if line.startswith(h)), None)
            if heading:
                servers.append((line[len(heading):-len("' ====")], HEADINGS[heading], []))
                continue
            symbol = next(s for s in LEVELS if line.startswith(s))
            servers[-1][2].append((LEVELS[symbol], line[len(symbol):]))
        return result.returncode, servers

    def assertSameAsText(self, *args):
        status, document = self.json_run("check", *args)
        self.assertEqual(list(document)[:2], ["ok", "servers"])
        self.assertIsInstance(document["ok"], bool)
        found = []
        for server in document["servers"]:
            self.assertEqual(list(server), ["name", "mode", "findings"])
            for finding in server["findings"]:
                self.assertEqual(list(finding), ["level", "text"])
            found.append((server["name"], server["mode"],
                          [(f["level"], f["text"]) for f in server["findings"]]))
        self.assertEqual((status, found), self.text_findings(*args))
        levels = [level for _, _, findings in found for level, _ in findings]
        self.assertEqual(document["ok"], "error" not in levels)
        self.assertEqual(status, 0 if document["ok"] else 1)
        return document

    def test_the_same_findings_and_status_as_the_text(self):
        registry = self.mixed_registry()
        document = self.assertSameAsText()
        self.assertEqual([s["name"] for s in document["servers"]], list(registry))
        self.assertEqual([s["mode"] for s in document["servers"]], ["systemd", "direct", None, "systemd", "systemd"])
        self.assertFalse(document["ok"])
        self.assertNotIn("registered", document)
        for name in ("alpha", "直接", "broken"):
            with self.subTest(name=name):
                self.assertEqual(self.assertSameAsText(name)["registered"], True)
        self.assertTrue(self.json_run("check", "直接")[1]["ok"])

    def test_unregistered_name_and_empty_registry(self):
        self.assertEqual(self.json_run("check"), (0, {"ok": True, "servers": []}))
        self.assertEqual(self.json_run("check", "x"), (0, {"ok": True, "servers": [], "registered": False}))
        self.box.write_registry(json.dumps({"a": make_direct("a")}))
        self.assertEqual(self.json_run("check", "A"), (0, {"ok": True, "servers": [], "registered": False}))
        # The text forms stay as they were.
        self.assertRun(self.box.zarv("check", "A"), 0, "❌ 'A' は登録されていません。\n")
        self.box.write_registry("{}")
        self.assertRun(self.box.zarv("check"), 0, NO_SERVERS)
