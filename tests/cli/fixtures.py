"""What zarv reads, writes and prints, as the tests give and expect it.

Its fixed paths, the systemd unit of a server, registry records and the
registry's text, the answers of the add dialogue, and the lines its commands
print. The command-level, end-to-end and packaging tests all take them from
here (the latter two find this directory on their PYTHONPATH).
"""

import json
import os
import re

VERSION = "0.0.1"

CONFIG_DIR = "/etc/zarv"
CONFIG_FILE = CONFIG_DIR + "/servers.json"
LOCK_FILE = CONFIG_FILE + ".lock"
TEMPLATE = "/etc/systemd/system/assettocorsa@.service"
GAME_DIR = "/home/steam/assetto_corsa"
DEFAULT_ACSERVER = GAME_DIR + "/acServer"
SHARED_LOG = GAME_DIR + "/logs/server.log"
# What add installs at TEMPLATE when it is missing.
TEMPLATE_TEXT = """[Unit]
Description=Assetto Corsa Dedicated Server (%i)
After=network.target

[Service]
User=steam
WorkingDirectory=/home/steam/assetto_corsa
ExecStart=/home/steam/assetto_corsa/acServer \\
    -c /home/steam/assetto_corsa/servers/%i/cfg/server_cfg.ini \\
    -e /home/steam/assetto_corsa/servers/%i/cfg/entry_list.ini
Restart=on-failure
RestartSec=5
StandardOutput=journal
StandardError=journal

[Install]
WantedBy=multi-user.target
"""


def name_lock(name):
    """The lock file that start, restart and remove of one name take: the
    name's 64-bit FNV-1a hash, in hexadecimal."""
    value = 0xcbf29ce484222325
    for byte in name.encode():
        value = ((value ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"/run/zarv/name-{value:016x}.lock"


# While another process holds a name's lock: after a second, and after the
# 60 seconds that start, restart and remove wait for it. "{}" stand for the
# name, the holder (holder_text) and, in the last, what was not done.
LOCK_WAITING = "⏳ '{}' のロックを {} が持っています。解放を最大 60 秒待ちます...\n"
LOCK_GAVE_UP = "❌ '{}' のロックは 60 秒待っても {} が持ったままです。{}\n"
# When the lock can't be taken at all: the name, the reason, what was not done.
LOCK_UNAVAILABLE = "❌ '{}' のロックを取れません ({})。{}\n"
NOT_STARTED = "起動していません。"
NOT_RESTARTED = "再起動していません。"
NOT_REMOVED = "登録は削除していません。"


def holder_text(pid):
    """How the lock messages name a process: its PID and its command line,
    the arguments joined by spaces and each control character but tab shown
    as \\xHH."""
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        command = f.read().rstrip(b"\0").replace(b"\0", b" ").decode()
    shown = "".join(f"\\x{ord(c):02x}" if (ord(c) < 0x20 and c != "\t") or 0x7f <= ord(c) <= 0x9f else c
                    for c in command)
    return f"PID {pid} ({shown})"


def unit(name):
    """The systemd unit of a managed server."""
    return f"assettocorsa@{name}.service"


UNIT_DIR = "/etc/systemd/system"
# What a schedule does, in the order that listings give them.
SCHEDULE_ACTIONS = ["restart", "stop", "start"]


def timer(name, action):
    """The timer of a server's schedule of one action."""
    return f"zarv-{action}@{name}.timer"


def schedule_drop_in(name, action):
    """Where `zarv schedule` writes the calendar expression of a schedule."""
    return f"{UNIT_DIR}/{timer(name, action)}.d/schedule.conf"


def schedule_drop_in_text(expression):
    """The drop-in of a schedule, byte for byte."""
    return ("# Written by zarv schedule: its next call for this server and action replaces it, --clear removes it.\n"
            f"[Timer]\nOnCalendar=\nOnCalendar={expression}\nPersistent=false\nAccuracySec=1s\n")


def server_dir(name):
    """A server's own directory, home of its configuration and its log."""
    return f"{GAME_DIR}/servers/{name}"


def server_log(name):
    return f"{server_dir(name)}/logs/server.log"


def record(cfg, entry, ac_server=DEFAULT_ACSERVER, use_systemd=False):
    """One server's record in the registry."""
    return {"cfg": cfg, "entry": entry, "acServer": ac_server, "use_systemd": use_systemd}


def server_record(name, ac_server=DEFAULT_ACSERVER, use_systemd=False):
    """A record whose configuration files lie in the server's own directory."""
    cfg_dir = f"{server_dir(name)}/cfg"
    return record(f"{cfg_dir}/server_cfg.ini", f"{cfg_dir}/entry_list.ini", ac_server, use_systemd)


def server_argv(rec):
    """The command line of a server started directly from its record."""
    return [rec["acServer"], "-c", rec["cfg"], "-e", rec["entry"]]


def python_text(registry):
    """The reference writer: what the registry file must hold for a value."""
    return json.dumps(registry, indent=2, ensure_ascii=True)


def answers(*lines):
    """Answers as piped input, one line each."""
    return "".join(line + "\n" for line in lines)


def add_answers(name, cfg, entry, ac_server="", systemd=""):
    """The five answers of `zarv add`; blank ones take the defaults."""
    return answers(name, cfg, entry, ac_server, systemd)


# What the commands print. A "{}" stands for a server's name.
VERSION_SCREEN = f"=================\nZARV\nZarvKeeper\nVersion:{VERSION}\n=================\n"
BANNER = ("==============================\n Karvelo\n created by Quorrin\n"
          f" v{VERSION}\n==============================\n新しいサーバー設定を追加します。\n\n")
PROMPTS = ["サーバー名 >> ", "server_cfg.ini のパス >> ", "entry_list.ini のパス >> ",
           f"acServer 実行ファイルのパス (空Enterで {DEFAULT_ACSERVER}) >> ",
           "systemd で管理しますか？ (y/N) >> "]
TEMPLATE_CREATING = "🧩 systemd テンプレートが存在しないため作成します...\n"
RELOAD_OUT = "systemctl daemon-reload: out\n"  # the stub systemctl's standard output
TEMPLATE_CREATED = f"✅ {TEMPLATE} を作成しました。\n"
RELOADED = "⚙️ systemd をリロードしました。\n"
NO_SERVERS = "（登録済みサーバーはありません）\n"
NOT_REGISTERED = "❌ '{}' は登録されていません。\n"
DID_YOU_MEAN = "もしかして '{}' ですか？\n"  # after NOT_REGISTERED, for a registered name that is near
SYSTEMD_STARTING = "🚀 systemd サーバー '{}' を起動します...\n"
SYSTEMD_START_SENT = "✅ 起動要求を systemd に送信しました。\n"
SYSTEMD_STOPPING = "🛑 systemd サーバー '{}' を停止します...\n"
SYSTEMD_STOP_SENT = "✅ 停止要求を systemd に送信しました。\n"
DIRECT_STARTING = "🚀 手動サーバー '{}' を起動中...\n"
DIRECT_STARTED = "✅ 手動サーバーを起動しました。\n"
DIRECT_STOPPING = "🛑 手動サーバー '{}' を停止中...\n"
DIRECT_STOPPED = "✅ 手動サーバーを停止しました。\n"
DIRECT_RESTARTING = "🔄 手動サーバー '{}' を再起動中...\n"
DIRECT_RESTARTED = "✅ 手動サーバーを再起動しました。\n"
FOLLOWING_JOURNAL = "🧭 systemd 管理サーバー '{}' のログを表示中...\n"
NOT_SYSTEMD = "⚠️ '{}' は systemd 管理下ではありません。\n"
FOLLOWING_LOG_FILE = "📜 ログファイル: {}\n"
NO_LOG = "⚠️ ログファイルが見つかりません。サーバーを起動してから再試行してください。\n"
SYSTEMD_RESTARTING = "🔄 systemd サーバー '{}' を再起動します...\n"
SYSTEMD_RESTART_SENT = "✅ 再起動要求を systemd に送信しました。\n"
SYSTEMD_REMOVING = "🛑 systemd サーバー '{}' を停止し、自動起動を無効にします...\n"
REMOVE_QUESTION = "'{}' の登録を削除しますか？ (y/N) >> "
REMOVED = "✅ '{}' の登録を削除しました。\n"
STATUS_RUNNING = "✅ '{}' は稼働中です。\n"
STATUS_NOT_RUNNING = "⚠️ '{}' は稼働していません。\n"
REGISTRY_NEEDS_ROOT = "❌ /etc/zarv に書き込めないため、登録を変更できません。sudo を付けて root で実行してください。\n"
DIRECT_NO_BOOT = "❌ '{}' は手動サーバーです。手動サーバーはブート時に自動起動しません。\n"

# The line a direct start writes to server.log before the server's output:
# the local time and the server's pid.
RUN_MARKER = re.compile(r"==== zarv (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) PID (\d+) で起動 ====")


def registered(name, managed):
    """The lines that end a successful `zarv add`."""
    return f"\n✅ サーバー '{name}' を登録しました。\n   → systemd 管理: {'有効' if managed else '無効'}\n\n"


def systemd_paths_warning(*used):
    """add's warning when systemd runs other paths than the answers: the
    (label, path) pairs that it runs instead."""
    return ("⚠️ systemd はテンプレートの固定パスで起動するため、入力したパスの一部は使われません。使われるパス: "
            + ", ".join(f"{label}: {path}" for label, path in used) + "\n")


def fixed_paths_used(name, *labels):
    """The (label, path) pairs of systemd_paths_warning for these labels."""
    paths = {"CFG": server_record(name)["cfg"], "ENTRY": server_record(name)["entry"], "AC": DEFAULT_ACSERVER}
    return [(label, paths[label]) for label in labels]


def unusable_name(name):
    """Why systemd can't run a server under this name; after "⚠️ " or "❌ "."""
    return (f"'{name}' は systemd のインスタンス名にそのまま使えないため、systemd 管理では起動できません"
            " (使える文字は A-Z a-z 0-9 : _ . - \\ @、ユニット名は 255 バイトまで)。")


def runs_as_root(executable):
    """check's warning for a direct server that root runs as root; after "⚠️ "."""
    return (f"AC: {executable} は root の権限で実行されます。インターネットに公開するサーバーに root の権限は要りません。"
            "ほかのユーザーの権限で動かすには、そのユーザーが所有する実行ファイルを登録してください"
            f" (steam が所有する {DEFAULT_ACSERVER} なら steam の権限で実行されます)。")


def unusable_name_in_add(name):
    """add's warning about such a name, which says what can be done instead."""
    return (unusable_name(name) + "systemd で管理するには A-Z a-z 0-9 : _ . - だけの名前で登録し直してください。"
            "この名前のままなら手動サーバーとして登録できます (systemd で管理しない)。")


# A unit name is at most 255 bytes: "assettocorsa@" + name + ".service" leaves 234.
SYSTEMD_USABLE_NAMES = ["alpha", "a-b_c.d:e@f\\g", "Z9", "x" * 234]
SYSTEMD_UNUSABLE_NAMES = ["東京", "my server", "", "a/b", "x" * 235, "ü"]


def write_text(path, text):
    """Writes a file, making its directories."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


# A complete game configuration: server_cfg.ini's [SERVER] with every key
# that check judges, an entry list with a [CAR_N] for each player, and the
# car and track content they name.
GAME_CARS = ("ks_mazda_mx5_cup", "ks_toyota_gt86")
GAME_TRACK = "magione"


def game_cfg_text(name="test", ports=(9600, 9600, 8081), cars=GAME_CARS, track=GAME_TRACK, layout="",
                  max_clients=2, extra=""):
    """A server_cfg.ini that starts a server players can join: `ports` are
    UDP_PORT, TCP_PORT and HTTP_PORT (None leaves them out, for stand-ins
    that must bind nothing); `extra` lines go at the end of [SERVER]; a
    [STANDIN] section may follow it."""
    ports_text = "" if ports is None else "UDP_PORT={}\nTCP_PORT={}\nHTTP_PORT={}\n".format(*ports)
    return (f"[SERVER]\nNAME={name}\nCARS={';'.join(cars)}\nTRACK={track}\nCONFIG_TRACK={layout}\n"
            f"MAX_CLIENTS={max_clients}\n{ports_text}REGISTER_TO_LOBBY=0\nLOOP_MODE=1\n{extra}")


def standin_section(behaviour):
    """The [STANDIN] section that tells the stand-in how to behave, after
    [SERVER]; nothing for a well-behaved one."""
    return f"\n[STANDIN]\n{behaviour}\n" if behaviour else ""


def game_entry_text(models=GAME_CARS):
    """An entry_list.ini with one [CAR_N] for each of `models`, from 0."""
    return "".join(f"[CAR_{n}]\nMODEL={model}\nSKIN=\nDRIVERNAME=\nGUID=\n\n" for n, model in enumerate(models))


def content_dirs(base, cars=GAME_CARS, track=GAME_TRACK, layout=""):
    """The content directories under a server's working directory `base`
    that a configuration with these cars and track needs."""
    dirs = [f"{base}/content/cars/{car}" for car in cars] + [f"{base}/content/tracks/{track}"]
    return dirs + ([f"{base}/content/tracks/{track}/{layout}"] if layout else [])


def write_game_config(cfg, entry, base, name="test", ports=(9600, 9600, 8081), standin=""):
    """Writes a complete pair of files and the content under `base` (the
    working directory, or beside the executable of a direct server); with
    `standin`, the [STANDIN] section that tells the stand-in how to behave."""
    write_text(cfg, game_cfg_text(name, ports) + standin_section(standin))
    write_text(entry, game_entry_text())
    for directory in content_dirs(base):
        os.makedirs(directory, exist_ok=True)


def standin_record(name, behaviour=""):
    """A direct record whose server_cfg.ini tells the stand-in how to behave
    (its [STANDIN] section)."""
    rec = server_record(name)
    write_text(rec["cfg"], f"[SERVER]\nNAME={name}\n\n[STANDIN]\n{behaviour}\n")
    write_text(rec["entry"], "[CAR_0]\n")
    return rec


# Registrations that tests of several commands start from. Each is mixed in
# before SandboxTest (class Direct(NamedDirectServers, SandboxTest)), whose
# box and assertions it uses; this module itself needs no sandbox.

class DirectPair:
    """Two direct servers, "a" and "b", with the stand-in as their executable."""

    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.records = {"a": server_record("a"), "b": server_record("b")}
        self.box.write_registry(json.dumps(self.records))

    def start(self, name, **kwargs):
        result = self.box.zarv("start", name, **kwargs)
        self.assertRun(result, 0, DIRECT_STARTING.format(name) + DIRECT_STARTED)
        [pid] = self.box.wait_for_process(server_argv(self.records[name]))
        return pid


class NamedDirectServers:
    """Direct servers under names a pattern could confuse; real stand-ins,
    every process here ends with the test's PID namespace."""

    # Japanese and an emoji beside names of as many bytes or characters, a
    # question mark (what an unprintable character shows as), and regular
    # expression characters.
    NAMES = ["a", "ab", ".*", "-x", "[", "my server", "鈴鹿", "suzuka", "🏎", "????", "a?"]

    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.records = {name: server_record(name) for name in self.NAMES}

    def write(self, extra=None):
        self.box.write_registry(json.dumps(dict(self.records, **(extra or {}))))

    def start(self, name):
        result = self.box.zarv("start", "--", name)
        self.assertRun(result, 0, DIRECT_STARTING.format(name) + DIRECT_STARTED)
        [pid] = self.box.wait_for_process(server_argv(self.records[name]))
        return pid

    def stop(self, name, env=None):
        result = self.box.zarv("stop", "--", name, env=env)
        self.assertRun(result, 0, DIRECT_STOPPING.format(name) + DIRECT_STOPPED)


class SystemdPair:
    """Two systemd-managed servers, "alpha" and "b c" (whose use_systemd is
    only truthy), on the stub systemctl."""

    def setUp(self):
        super().setUp()
        self.box.write_registry(json.dumps({"alpha": record("c", "e", use_systemd=True),
                                            "b c": record("c", "e", use_systemd="yes")}))


class BootStartRegistry:
    """What enable and disable are tried on: a systemd-managed server, a
    direct one, and a systemd-managed one whose name systemd can't take."""

    def setUp(self):
        super().setUp()
        self.box.write_registry(python_text({
            "alpha": server_record("alpha", use_systemd=True),
            "direct": server_record("direct"),
            "bad name": record("c", "e", use_systemd=True),
        }))
