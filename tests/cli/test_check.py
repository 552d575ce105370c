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

from fixtures import (DEFAULT_ACSERVER, GAME_DIR, NO_SERVERS, TEMPLATE, TEMPLATE_TEXT, content_dirs, game_cfg_text,
                      game_entry_text, record, runs_as_root, unusable_name)
from sandbox import STANDIN, SYSTEM_PATH, ZARV, SandboxTest, add_steam_user, as_steam, steam_ids, wait_until_port_held

DIRECT = "/home/steam/direct"
DIRECT_AC = f"{DIRECT}/acServer"
SERVERS = "/home/steam/assetto_corsa/servers"
SYMBOLS = ("==== ", "✅ ", "⚠️ ", "❌ ")
# The findings' marks as --json names them, and the headings' modes.
LEVELS = {"✅ ": "ok", "⚠️ ": "warning", "❌ ": "error"}
HEADINGS = {"==== systemd 管理サーバー '": "systemd", "==== 手動サーバー '": "direct", "==== '": None}
# How a line beneath a finding (a difference) begins.
DETAIL = "    "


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


def make_content(base):
    """The content a complete configuration (game_cfg_text) needs under `base`."""
    for directory in content_dirs(base):
        os.makedirs(directory, exist_ok=True)


def edited(text, **changes):
    """An INI text with each KEY=VALUE line of `changes` in place of that
    key's line (None leaves the key out); keys it lacks are added at the end
    of its first section."""
    lines, added = [], dict(changes)
    for line in text.splitlines():
        key = line.split("=", 1)[0]
        if "=" in line and key in changes:
            added.pop(key)
            if changes[key] is not None:
                lines.append(f"{key}={changes[key]}")
        else:
            lines.append(line)
    extra = [f"{key}={value}" for key, value in added.items() if value is not None]
    return "\n".join(lines[:1] + extra + lines[1:]) + "\n"


# The lines of a complete configuration (game_cfg_text, game_entry_text and
# its content) that passes.
GAME_FINE = "✅ ゲーム設定: TRACK=magione, 車種 2, MAX_CLIENTS=2, [CAR_N] 2 個。"
DIRECT_NOTE = " (手動サーバーの作業ディレクトリは start を実行したディレクトリです)"
DIRECT_PLACE = f"acServer のディレクトリ {DIRECT}"
SYSTEMD_PLACE = f"作業ディレクトリ {GAME_DIR}"
DIRECT_CONTENT_FINE = f"✅ コンテンツ: {DIRECT_PLACE} に content/cars の 2 車種と content/tracks/magione があります{DIRECT_NOTE}。"
SYSTEMD_CONTENT_FINE = f"✅ コンテンツ: {SYSTEMD_PLACE} に content/cars の 2 車種と content/tracks/magione があります。"


def direct_paths(name):
    return f"{DIRECT}/{name}/server_cfg.ini", f"{DIRECT}/{name}/entry_list.ini"


def make_direct(name, ports=(9600, 9600, 8081)):
    """A direct server's files under DIRECT; returns its record."""
    if not os.path.exists(DIRECT_AC):
        os.makedirs(DIRECT, exist_ok=True)
        shutil.copy(STANDIN, DIRECT_AC)
        os.chmod(DIRECT_AC, 0o755)
    cfg, entry = direct_paths(name)
    write(cfg, game_cfg_text(name, ports))
    write(entry, game_entry_text())
    make_content(DIRECT)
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
    write(cfg, game_cfg_text(name, ports))
    write(entry, game_entry_text())
    make_content(GAME_DIR)
    write(TEMPLATE, TEMPLATE_TEXT)
    return record(cfg, entry, DEFAULT_ACSERVER, use_systemd=True)


class CheckTest(SandboxTest):
    def check(self, *args, env=None, cwd=None):
        result = self.box.zarv("check", *args, env=env, cwd=cwd)
        lines = result.stdout.decode().splitlines()
        for line in lines:
            if line and line != NO_SERVERS.rstrip("\n"):
                self.assertTrue(line.startswith(SYMBOLS + (DETAIL,)), lines)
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
                    f"⚠️ {runs_as_root(DIRECT_AC)}\n"
                    f"✅ CFG: {cfg} を読めます。\n"
                    f"✅ ENTRY: {entry} を読めます。\n"
                    f"{GAME_FINE}\n{DIRECT_CONTENT_FINE}\n"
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
                       f"{GAME_FINE}\n{SYSTEMD_CONTENT_FINE}\n"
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

    def test_an_edited_template_shows_its_difference_and_the_way_back(self):
        add_steam_user()
        rec = make_systemd("alpha")
        self.box.write_registry(json.dumps({"alpha": rec}))
        registry = self.box.read_registry()
        write(TEMPLATE, TEMPLATE_TEXT.replace("RestartSec=5", "RestartSec=30\x1b[2J"))
        result, lines = self.check("alpha")
        self.assertEqual(result.returncode, 0, lines)
        command = "zarv add --name alpha --cfg {} --entry {} --systemd".format(*systemd_paths("alpha"))
        at = lines.index(f"⚠️ テンプレート {TEMPLATE} は同梱の内容と異なります。同梱の内容に戻すには rm {TEMPLATE} の後に "
                         f"{command} を実行してください (登録は変わらず、テンプレートだけが作られます)。"
                         f"設定を変えるときはテンプレートではなく {TEMPLATE}.d/ のドロップインに書いてください。")
        # diff -u from ours to the file, each line escaped.
        self.assertEqual(lines[at + 1:at + 12], [
            "    --- 同梱のテンプレート", f"    +++ {TEMPLATE}", "    @@ -9,7 +9,7 @@",
            "         -c /home/steam/assetto_corsa/servers/%i/cfg/server_cfg.ini \\",
            "         -e /home/steam/assetto_corsa/servers/%i/cfg/entry_list.ini",
            "     Restart=on-failure", "    -RestartSec=5", "    +RestartSec=30\\x1b[2J",
            "     StandardOutput=journal", "     StandardError=journal", "     "])
        self.assertTrue(lines[at + 12].startswith(SYMBOLS), lines)
        # The way back, as told: the template is ours again, the registration as it was.
        os.unlink(TEMPLATE)
        self.assertRun(self.box.zarv(*command.split()[1:]), 0, stderr=None)
        with open(TEMPLATE) as f:
            self.assertEqual(f.read(), TEMPLATE_TEXT)
        self.assertEqual(self.box.read_registry(), registry)

    def test_a_template_difference_is_bounded(self):
        add_steam_user()
        self.box.write_registry(json.dumps({"alpha": make_systemd("alpha"), "typed": dict(make_systemd("typed"), use_systemd=1),
                                            "'s": make_systemd("'s")}))
        cases = [
            # label, template, lines shown beneath (after the two labels and the hunk's head)
            ("many lines", "".join(f"x{i}\n" for i in range(100)), None),
            ("one long line", "y" * 1000 + "\n", None),
            ("too large to read", "z" * (65 * 1024), ["    (64 KiB を超えるため差分は表示しません)"]),
        ]
        for label, text, beneath in cases:
            with self.subTest(label):
                write(TEMPLATE, text)
                result, lines = self.check("alpha")
                at = next(i for i, line in enumerate(lines) if "は同梱の内容と異なります。" in line)
                shown = []
                for line in lines[at + 1:]:
                    if not line.startswith(DETAIL):
                        break
                    shown.append(line)
                if beneath:
                    self.assertEqual(shown, beneath)
                    continue
                self.assertLessEqual(len(shown), 41, shown)
                self.assertTrue(all(len(line.encode()) <= len(DETAIL) + 200 + 3 for line in shown), shown)
                if label == "many lines":
                    # 17 of ours, 100 of the file, the labels and the hunk's head.
                    self.assertEqual(shown[-1], f"    … (残りの {17 + 100 + 3 - 40} 行は省略しました)")
                else:
                    self.assertIn("    +" + "y" * 199 + "…", shown)
        # A record that add would not store as it is, and a name to quote.
        write(TEMPLATE, TEMPLATE_TEXT + "# mine\n")
        lines = self.check()[1]
        self.assertIn(f"⚠️ テンプレート {TEMPLATE} は同梱の内容と異なります。同梱の内容に戻すには rm {TEMPLATE} の後に "
                      "zarv add で systemd 管理のサーバーを登録してください (同じ内容の登録ならテンプレートだけが作られます)。"
                      f"設定を変えるときはテンプレートではなく {TEMPLATE}.d/ のドロップインに書いてください。", lines)
        cfg, entry = systemd_paths("'s")
        self.assertIn(f"の後に zarv add --name ''\\''s' --cfg '{cfg.replace(chr(39), chr(39) + chr(92) + chr(39) * 2)}' "
                      f"--entry '{entry.replace(chr(39), chr(39) + chr(92) + chr(39) * 2)}' --systemd を実行してください",
                      "\n".join(lines))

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
        same = "❌ '{}' と '{}' のサーバーは同じコマンドラインで起動されます。zarv が root で起動して記録したもの以外は、どちらのサーバーのプロセスか区別できず、手動サーバーの stop で両方が止まります。"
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
        complete = game_cfg_text("s", (9600, 9601, 8081))
        unchecked = "ゲームの設定とポートは確かめていません。"
        fine = "✅ ポート: UDP_PORT=9600, TCP_PORT=9601, HTTP_PORT=8081 はほかと重なりません。"
        cases = [
            # label, text, expected lines, status
            ("unmatched bracket", complete.replace("[SERVER]", "[SERVER"),
             [f"⚠️ CFG: {cfg} を解析できません (1 行目: unmatched '[')。{unchecked}"], 0),
            ("a key twice", complete + "UDP_PORT=2\n",
             [f"⚠️ CFG: {cfg} を解析できません (12 行目: duplicate key name)。{unchecked}"], 0),
            ("values that are not ports, and a missing key", edited(complete, UDP_PORT="abc", TCP_PORT="70000",
                                                                    HTTP_PORT=None),
             ["❌ ポート: UDP_PORT の値 'abc' は 10 進の数ではありません。",
              "❌ ポート: TCP_PORT の値 '70000' は 1〜65535 の範囲にありません。",
              f"❌ ポート: {cfg} の [SERVER] に HTTP_PORT がありません。"], 1),
            ("keys of another section", complete.replace("[SERVER]", "[OTHER]"),
             [f"❌ ポート: {cfg} の [SERVER] に {key} がありません。" for key in ("UDP_PORT", "TCP_PORT", "HTTP_PORT")] +
             [f"❌ CFG: [SERVER] に {key} がありません。" for key in ("MAX_CLIENTS", "CARS", "TRACK")], 1),
            ("byte-order mark, CRLF line ends, spaces around = and comments",
             "\ufeff; made on Windows\r\n" + complete.replace("=", " = ").replace("\n", "\r\n# a comment\r\n"),
             [GAME_FINE, DIRECT_CONTENT_FINE, fine], 0),
        ]
        for label, text, expected, status in cases:
            with self.subTest(label):
                server = make_direct("s")
                write(cfg, text)
                self.box.write_registry(json.dumps({"s": server}))
                lines = self.assertFindings(["s"], status, expected)
                if unchecked in expected[0]:
                    self.assertFalse([line for line in lines if line.startswith(("✅ ポート", "✅ ゲーム設定"))], lines)
                elif status:
                    self.assertFalse([line for line in lines if line.startswith("✅ ポート")], lines)


class GameConfiguration(CheckTest):
    """What server_cfg.ini and entry_list.ini hold, on both sides of each
    boundary, for a systemd-managed server (run as steam) unless a case says
    otherwise: the files are complete (game_cfg_text) but for what each case
    changes."""

    def setUp(self):
        super().setUp()
        add_steam_user()
        self.cfg, self.entry = systemd_paths("alpha")

    def systemd_case(self, cfg_changes=None, entry=None, status=0, expected=(), absent=()):
        self.box.write_registry(json.dumps({"alpha": make_systemd("alpha")}))
        write(self.cfg, edited(game_cfg_text("alpha", (9700, 9701, 8090)), **(cfg_changes or {})))
        if entry is not None:
            write(self.entry, entry)
        return self.assertFindings(["alpha"], status, expected, absent)

    def test_the_three_ports_for_a_server_run_as_steam(self):
        below = "は 1024 未満です。steam の権限で動くサーバーはこのポートを使えません。"
        cases = [
            # label, changes, status, expected lines
            ("0", {"UDP_PORT": "0"}, 1, ["❌ ポート: UDP_PORT の値 '0' は 1〜65535 の範囲にありません。"]),
            ("1023", {"UDP_PORT": "1023"}, 1, [f"❌ ポート: UDP_PORT=1023 {below}"]),
            ("1024", {"UDP_PORT": "1024"}, 0, ["✅ ポート: UDP_PORT=1024, TCP_PORT=9701, HTTP_PORT=8090 はほかと重なりません。"]),
            ("65535", {"HTTP_PORT": "65535"}, 0,
             ["✅ ポート: UDP_PORT=9700, TCP_PORT=9701, HTTP_PORT=65535 はほかと重なりません。"]),
            ("65536", {"HTTP_PORT": "65536"}, 1, ["❌ ポート: HTTP_PORT の値 '65536' は 1〜65535 の範囲にありません。"]),
            ("a leading zero is still decimal", {"TCP_PORT": "09600"}, 0,
             ["✅ ポート: UDP_PORT=9700, TCP_PORT=9600, HTTP_PORT=8090 はほかと重なりません。"]),
            ("not a number", {"TCP_PORT": "96OO"}, 1, ["❌ ポート: TCP_PORT の値 '96OO' は 10 進の数ではありません。"]),
            ("missing", {"UDP_PORT": None}, 1, [f"❌ ポート: {self.cfg} の [SERVER] に UDP_PORT がありません。"]),
            ("TCP_PORT = HTTP_PORT, both TCP", {"TCP_PORT": "8090"}, 1,
             ["❌ ポート: TCP 8090 が 'alpha' の TCP_PORT と 'alpha' の HTTP_PORT で重なっています。"]),
            ("UDP_PORT = TCP_PORT, as the defaults are", {"UDP_PORT": "9701"}, 0,
             ["✅ ポート: UDP_PORT=9701, TCP_PORT=9701, HTTP_PORT=8090 はほかと重なりません。"]),
        ]
        for label, changes, status, expected in cases:
            with self.subTest(label):
                lines = self.systemd_case(changes, status=status, expected=expected)
                self.assertEqual([line for line in lines if line.startswith("❌")], expected if status else [])

    def test_the_ports_a_direct_server_may_bind_are_its_users(self):
        server = make_direct("d")
        cfg, _ = direct_paths("d")
        write(cfg, edited(game_cfg_text("d"), UDP_PORT="1023"))
        self.box.write_registry(json.dumps({"d": server}))
        # Root's executable runs as root, which binds any port.
        lines = self.assertFindings(["d"], 0, [f"⚠️ {runs_as_root(DIRECT_AC)}"])
        self.assertFalse([line for line in lines if "1024" in line], lines)
        # steam's runs as steam.
        os.chown(DIRECT_AC, *steam_ids())
        self.assertFindings(["d"], 1, [
            f"✅ AC: {DIRECT_AC} は steam の権限で実行されます ({DIRECT_AC} は steam が変更できます)。",
            "❌ ポート: UDP_PORT=1023 は 1024 未満です。steam の権限で動くサーバーはこのポートを使えません。"])
        # The first unprivileged port is the kernel's, in this network namespace.
        setting = "/proc/sys/net/ipv4/ip_unprivileged_port_start"

        def set_start(value):
            with open(setting, "w") as f:
                f.write(value)
        with open(setting) as f:
            self.addCleanup(set_start, f.read())
        set_start("1000\n")
        self.assertFindings(["d"], 0, [])
        write(cfg, edited(game_cfg_text("d"), UDP_PORT="999"))
        self.assertFindings(["d"], 1, [
            "❌ ポート: UDP_PORT=999 は 1000 未満です。steam の権限で動くサーバーはこのポートを使えません。"])

    def test_players_cars_and_track(self):
        two = game_entry_text()
        mx5, gt86 = "ks_mazda_mx5_cup", "ks_toyota_gt86"
        cases = [
            # label, cfg changes, entry list, status, expected lines
            ("MAX_CLIENTS equal to the cars", {"MAX_CLIENTS": "2"}, two, 0, [GAME_FINE]),
            ("MAX_CLIENTS one above the cars", {"MAX_CLIENTS": "3"}, two, 1,
             ["❌ CFG: MAX_CLIENTS=3 は entry_list.ini の [CAR_N] の数 (2) を超えています。プレイヤーごとに [CAR_N] が 1 つ要ります。"]),
            ("MAX_CLIENTS 0", {"MAX_CLIENTS": "0"}, two, 1, ["❌ CFG: MAX_CLIENTS の値 '0' は正の整数ではありません。"]),
            ("MAX_CLIENTS missing", {"MAX_CLIENTS": None}, two, 1, ["❌ CFG: [SERVER] に MAX_CLIENTS がありません。"]),
            ("CARS with a trailing ;", {"CARS": f"{mx5};{gt86};"}, two, 0, [GAME_FINE]),
            ("a model not in CARS", {"CARS": mx5}, two, 1, [f"❌ ENTRY: [CAR_1] の MODEL '{gt86}' は CARS にありません。"]),
            ("a car without MODEL", {}, two.replace(f"MODEL={gt86}\n", ""), 1, ["❌ ENTRY: [CAR_1] に MODEL がありません。"]),
            ("CARS empty", {"CARS": ""}, two, 1, ["❌ CFG: CARS に車種がありません。"]),
            ("CARS missing", {"CARS": None}, two, 1, ["❌ CFG: [SERVER] に CARS がありません。"]),
            ("TRACK empty", {"TRACK": ""}, two, 1, ["❌ CFG: TRACK が空です。"]),
            ("TRACK missing", {"TRACK": None}, two, 1, ["❌ CFG: [SERVER] に TRACK がありません。"]),
            ("cars numbered from 1", {}, two.replace("[CAR_1]", "[CAR_2]").replace("[CAR_0]", "[CAR_1]"), 0,
             ["⚠️ ENTRY: [CAR_N] の番号が 0 から始まっていません (最初は [CAR_1])。"]),
            ("a gap in the numbers", {}, two.replace("[CAR_1]", "[CAR_2]"), 0,
             ["⚠️ ENTRY: [CAR_N] の番号が飛んでいます ([CAR_1] がありません)。"]),
            ("LOOP_MODE=0 under systemd", {"LOOP_MODE": "0"}, two, 0,
             ["⚠️ CFG: LOOP_MODE=0 です。最後のセッションが終わるとサーバーは終了ステータス 0 で終わり、"
              "Restart=on-failure では再起動されないため止まったままになります。"]),
            ("both files saved on Windows", {}, "\ufeff" + two.replace("=", " = ").replace("\n", "\r\n"), 0,
             [GAME_FINE, SYSTEMD_CONTENT_FINE]),
        ]
        for label, changes, entry, status, expected in cases:
            with self.subTest(label):
                lines = self.systemd_case(changes, entry, status, expected)
                if expected != [GAME_FINE] and expected[0] != GAME_FINE:
                    self.assertNotIn(GAME_FINE, lines)
        # A CRLF server_cfg.ini with a byte-order mark, too.
        self.box.write_registry(json.dumps({"alpha": make_systemd("alpha")}))
        write(self.cfg, "\ufeff" + game_cfg_text("alpha", (9700, 9701, 8090)).replace("\n", "\r\n"))
        self.assertFindings(["alpha"], 0, [GAME_FINE])

    def test_loop_mode_0_is_a_systemd_servers_trouble_only(self):
        server = make_direct("d")
        cfg, _ = direct_paths("d")
        write(cfg, edited(game_cfg_text("d"), LOOP_MODE="0"))
        self.box.write_registry(json.dumps({"d": server}))
        lines = self.assertFindings(["d"], 0, [GAME_FINE])
        self.assertFalse([line for line in lines if "LOOP_MODE" in line], lines)

    def test_plugin_ports_across_registrations(self):
        def direct(name, ports, plugin):
            server = make_direct(name, ports)
            cfg, _ = direct_paths(name)
            write(cfg, edited(game_cfg_text(name, ports), UDP_PLUGIN_LOCAL_PORT=plugin))
            return server
        self.box.write_registry(json.dumps({
            "a": direct("a", (9600, 9600, 8081), "9700"),   # b's UDP_PORT
            "b": direct("b", (9700, 9701, 8082), "0"),      # off
            "c": direct("c", (9800, 9801, 8083), "9800"),   # its own UDP_PORT
            "d": direct("d", (9900, 9901, 8084), "11000"),  # e's plugin port
            "e": direct("e", (9950, 9951, 8085), "11000"),
            "f": direct("f", (9960, 9961, 8086), "9701"),   # b's TCP_PORT: another protocol
        }))
        ab = "❌ ポート: UDP 9700 が 'a' の UDP_PLUGIN_LOCAL_PORT と 'b' の UDP_PORT で重なっています。"
        cc = "❌ ポート: UDP 9800 が 'c' の UDP_PORT と 'c' の UDP_PLUGIN_LOCAL_PORT で重なっています。"
        de = "❌ ポート: UDP 11000 が 'd' の UDP_PLUGIN_LOCAL_PORT と 'e' の UDP_PLUGIN_LOCAL_PORT で重なっています。"
        lines = self.assertFindings([], 1, [ab, cc, de])
        self.assertEqual([line for line in lines if line.startswith("❌")], [ab, ab, cc, de, de])
        self.assertFindings(["b"], 1, [ab], absent=[cc, de])
        lines = self.assertFindings(["f"], 0, [GAME_FINE])
        self.assertFalse([line for line in lines if "UDP_PLUGIN_LOCAL_PORT" in line], lines)

    def test_content_under_the_working_directory(self):
        uid, gid = steam_ids()
        cars, tracks = f"{GAME_DIR}/content/cars", f"{GAME_DIR}/content/tracks"
        gt86 = f"{cars}/ks_toyota_gt86"
        magione = f"{tracks}/magione"
        place = f"⚠️ コンテンツ: {SYSTEMD_PLACE}"

        def replace(path, make):
            shutil.rmtree(path)
            make()

        cases = [
            # label, cfg changes, what to do to the tree, expected lines
            ("present", {}, None, [SYSTEMD_CONTENT_FINE]),
            ("a car missing", {}, lambda: os.rmdir(gt86), [f"{place} に content/cars/ks_toyota_gt86 がありません。"]),
            ("no content at all, told once", {}, lambda: shutil.rmtree(f"{GAME_DIR}/content"),
             [f"{place} に content がありません。"]),
            ("a file in place of the track", {}, lambda: replace(magione, lambda: write(magione, "x")),
             [f"{place} の content/tracks/magione はディレクトリではありません。"]),
            ("a FIFO in place of a car", {}, lambda: replace(gt86, lambda: os.mkfifo(gt86)),
             [f"{place} の content/cars/ks_toyota_gt86 はディレクトリではありません。"]),
            ("a dangling link for the track", {}, lambda: replace(magione, lambda: os.symlink("gone", magione)),
             [f"{place} の content/tracks/magione はリンク先のないシンボリックリンクです。"]),
            ("a link within the tree", {}, lambda: (
                os.makedirs(f"{GAME_DIR}/shared/magione"), shutil.rmtree(magione),
                os.symlink("../../shared/magione", magione)),
             [SYSTEMD_CONTENT_FINE]),
            ("a link out of the tree", {}, lambda: (
                os.makedirs("/home/elsewhere/magione"), replace(magione, lambda: os.symlink("/home/elsewhere/magione", magione))),
             [f"{place} の content/tracks/magione はその外を指すシンボリックリンクのため確かめていません。"]),
            ("a layout set and missing", {"CONFIG_TRACK": "long"}, None,
             [f"{place} に content/tracks/magione/long がありません。",
              "✅ ゲーム設定: TRACK=magione, CONFIG_TRACK=long, 車種 2, MAX_CLIENTS=2, [CAR_N] 2 個。"]),
            ("a layout set and there", {"CONFIG_TRACK": "long"}, lambda: os.mkdir(f"{magione}/long"),
             [f"✅ コンテンツ: {SYSTEMD_PLACE} に content/cars の 2 車種と content/tracks/magione/long があります。"]),
            ("a directory steam may not search", {}, lambda: os.chmod(cars, 0o700),
             [f"{place} の content/cars を steam が調べられません (検索権限がありません)。"]),
            ("steam's own directory that others may not search", {},
             lambda: (os.chown(cars, uid, gid), os.chmod(cars, 0o700)), [SYSTEMD_CONTENT_FINE]),
            ("a name that is a path", {"CARS": "ks_mazda_mx5_cup;ks_toyota_gt86;../../../etc"}, None,
             ["⚠️ コンテンツ: CARS の '../../../etc' は 1 つのフォルダー名ではないため確かめていません。",
              SYSTEMD_CONTENT_FINE]),
        ]
        for label, changes, prepare, expected in cases:
            with self.subTest(label):
                if os.path.lexists(f"{GAME_DIR}/content"):
                    shutil.rmtree(f"{GAME_DIR}/content")
                for leftover in (f"{GAME_DIR}/shared", "/home/elsewhere"):
                    if os.path.exists(leftover):
                        shutil.rmtree(leftover)
                self.box.write_registry(json.dumps({"alpha": make_systemd("alpha")}))
                write(self.cfg, edited(game_cfg_text("alpha", (9700, 9701, 8090)), **changes))
                if prepare:
                    prepare()
                lines = self.assertFindings(["alpha"], 0, expected)
                content = [line for line in lines if "コンテンツ" in line]
                self.assertEqual(content, [line for line in expected if "コンテンツ" in line])

    def test_a_direct_servers_content_is_looked_for_beside_its_executable(self):
        server = make_direct("d")
        os.rmdir(f"{DIRECT}/content/cars/ks_toyota_gt86")
        self.box.write_registry(json.dumps({"d": server}))
        self.assertFindings(["d"], 0, [
            f"⚠️ コンテンツ: {DIRECT_PLACE} に content/cars/ks_toyota_gt86 がありません{DIRECT_NOTE}。"])
        # Through a link to the executable, beside the link: the directory of
        # the name as registered is where a server run as another user starts.
        os.symlink(DIRECT_AC, "/home/acServer")
        server["acServer"] = "/home/acServer"
        self.box.write_registry(json.dumps({"d": server}))
        self.assertFindings(["d"], 0, [f"⚠️ コンテンツ: acServer のディレクトリ /home に content がありません{DIRECT_NOTE}。"])

    def test_values_from_the_files_are_shown_escaped(self):
        self.box.write_registry(json.dumps({"alpha": make_systemd("alpha")}))
        write(self.cfg, edited(game_cfg_text("alpha", (9700, 9701, 8090)), MAX_CLIENTS="\x9b2",
                               TRACK="\x1b]0;t\x07", CARS="ks_mazda_mx5_cup;\x1b[2J"))
        write(self.entry, game_entry_text(["ks_mazda_mx5_cup", "\x1b[31mred"]))
        expected = ["❌ CFG: MAX_CLIENTS の値 '\\x9b2' は正の整数ではありません。",
                    "❌ ENTRY: [CAR_1] の MODEL '\\x1b[31mred' は CARS にありません。",
                    f"⚠️ コンテンツ: {SYSTEMD_PLACE} に content/cars/\\x1b[2J がありません。",
                    f"⚠️ コンテンツ: {SYSTEMD_PLACE} に content/tracks/\\x1b]0;t\\x07 がありません。"]
        result, lines = self.check("alpha")
        self.assertNotIn(b"\x1b", result.stdout)
        self.assertNotIn("\x9b".encode(), result.stdout)
        for line in expected:
            self.assertIn(line, lines)
        document = json.loads(self.box.zarv("check", "alpha", "--json").stdout)
        texts = [finding["text"] for finding in document["servers"][0]["findings"]]
        for line in expected:
            self.assertIn(line.split(" ", 1)[1], texts)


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
        lines = self.assertFindings(["alpha"], 0, [
            f"⚠️ CFG: {self.cfg} は 1 MiB を超えるため読みません。ゲームの設定とポートは確かめていません。"])
        self.assertFalse(any("ポート" in line for line in lines if not line.startswith("⚠️ CFG")), lines)

    def test_a_link_to_a_root_only_file_is_read_with_steams_rights(self):
        write("/root-only/server_cfg.ini", game_cfg_text("alpha", (9700, 9701, 8090)), mode=0o600)
        self.replace_cfg(lambda: as_steam("ln", "-s", "/root-only/server_cfg.ini", self.cfg))
        lines = self.assertFindings(["alpha"], 1, [f"❌ CFG: {self.cfg} を steam が読めません (読み取り権限がありません)。"])
        self.assertFalse(any("ポート" in line for line in lines), lines)

    def test_control_characters_in_values_are_shown_escaped(self):
        write(self.cfg, edited(game_cfg_text("alpha", (9700, 9701, 8090)), TCP_PORT="\x1b[1A\x1b[2K\x9b9600"))
        result, lines = self.check("alpha")
        self.assertNotIn(b"\x1b", result.stdout)
        self.assertNotIn("\x9b".encode(), result.stdout)
        self.assertIn("❌ ポート: TCP_PORT の値 '\\x1b[1A\\x1b[2K\\x9b9600' は 10 進の数ではありません。", lines)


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
            if line.startswith(DETAIL):
                servers[-1][2].append(("diff", line[len(DETAIL):]))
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
            self.assertEqual(list(server), ["name", "mode", "findings", "refusals"])
            findings = []
            for finding in server["findings"]:
                self.assertIn(list(finding), (["level", "text"], ["level", "text", "diff"]))
                findings.append((finding["level"], finding["text"]))
                findings += [("diff", line) for line in finding.get("diff", "").splitlines()]
            found.append((server["name"], server["mode"], findings))
        self.assertEqual((status, found), self.text_findings(*args))
        levels = [level for _, _, findings in found for level, _ in findings if level != "diff"]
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

    def test_the_game_configuration_in_the_same_order_and_levels(self):
        add_steam_user()
        alpha = make_systemd("alpha")
        cfg, _ = systemd_paths("alpha")
        # A warning, an error of the file, and a plugin port on d's UDP_PORT.
        write(cfg, edited(game_cfg_text("alpha", (9700, 9701, 8090)), LOOP_MODE="0", MAX_CLIENTS="3",
                          UDP_PLUGIN_LOCAL_PORT="9600"))
        os.rmdir(f"{GAME_DIR}/content/cars/ks_toyota_gt86")
        self.box.write_registry(json.dumps({"alpha": alpha, "d": make_direct("d")}))
        document = self.assertSameAsText()
        findings = {server["name"]: [(f["level"], f["text"]) for f in server["findings"]] for server in document["servers"]}
        clash = "ポート: UDP 9600 が 'alpha' の UDP_PLUGIN_LOCAL_PORT と 'd' の UDP_PORT で重なっています。"
        self.assertIn(("error", clash), findings["alpha"])
        self.assertIn(("error", clash), findings["d"])
        self.assertIn(("error", "CFG: MAX_CLIENTS=3 は entry_list.ini の [CAR_N] の数 (2) を超えています。"
                                "プレイヤーごとに [CAR_N] が 1 つ要ります。"), findings["alpha"])
        self.assertIn("warning", [level for level, text in findings["alpha"] if text.startswith("CFG: LOOP_MODE=0")])
        self.assertIn("warning", [level for level, text in findings["alpha"] if text.startswith("コンテンツ:")])
        self.assertFalse(document["ok"])
        self.assertSameAsText("d")

    def test_unregistered_name_and_empty_registry(self):
        self.assertEqual(self.json_run("check"), (0, {"ok": True, "servers": []}))
        self.assertEqual(self.json_run("check", "x"), (0, {"ok": True, "servers": [], "registered": False}))
        self.box.write_registry(json.dumps({"a": make_direct("a")}))
        self.assertEqual(self.json_run("check", "A"), (0, {"ok": True, "servers": [], "registered": False}))
        # The text forms stay as they were.
        self.assertRun(self.box.zarv("check", "A"), 0, "❌ 'A' は登録されていません。\n")
        self.box.write_registry("{}")
        self.assertRun(self.box.zarv("check"), 0, NO_SERVERS)
