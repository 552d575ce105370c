"""What zarv reads, writes and prints, as the tests give and expect it.

Its fixed paths, the systemd unit of a server, registry records and the
registry's text, the answers of the add dialogue, and the lines its commands
print. The command-level, end-to-end and packaging tests all take them from
here (the latter two find this directory on their PYTHONPATH).
"""

import json
import re

VERSION = "0.0.1"

CONFIG_DIR = "/etc/zarv"
CONFIG_FILE = CONFIG_DIR + "/servers.json"
LOCK_FILE = CONFIG_FILE + ".lock"
TEMPLATE = "/etc/systemd/system/assettocorsa@.service"
GAME_DIR = "/home/steam/assetto_corsa"
DEFAULT_ACSERVER = GAME_DIR + "/acServer"
SHARED_LOG = GAME_DIR + "/logs/server.log"


def name_lock(name):
    """The lock file that start, restart and remove of one name take: the
    name's 64-bit FNV-1a hash, in hexadecimal."""
    value = 0xcbf29ce484222325
    for byte in name.encode():
        value = ((value ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"/run/zarv/name-{value:016x}.lock"


def unit(name):
    """The systemd unit of a managed server."""
    return f"assettocorsa@{name}.service"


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
TEMPLATE_CREATED = f"✅ {TEMPLATE} を作成しました。\n"
RELOADED = "⚙️ systemd をリロードしました。\n"
NO_SERVERS = "（登録済みサーバーはありません）\n"
NOT_REGISTERED = "❌ '{}' は登録されていません。\n"
SYSTEMD_STARTING = "🚀 systemd サーバー '{}' を起動します...\n"
SYSTEMD_START_SENT = "✅ 起動要求を systemd に送信しました。\n"
SYSTEMD_STOPPING = "🛑 systemd サーバー '{}' を停止します...\n"
SYSTEMD_STOP_SENT = "✅ 停止要求を systemd に送信しました。\n"
DIRECT_STARTING = "🚀 手動サーバー '{}' を起動中...\n"
DIRECT_STARTED = "✅ 手動サーバーを起動しました。\n"
DIRECT_STOPPING = "🛑 手動サーバー '{}' を停止中...\n"
DIRECT_STOPPED = "✅ 手動サーバーを停止しました。\n"
FOLLOWING_JOURNAL = "🧭 systemd 管理サーバー '{}' のログを表示中...\n"
NOT_SYSTEMD = "⚠️ '{}' は systemd 管理下ではありません。\n"
FOLLOWING_LOG_FILE = "📜 ログファイル: {}\n"
NO_LOG = "⚠️ ログファイルが見つかりません。サーバーを起動してから再試行してください。\n"
SYSTEMD_RESTARTING = "🔄 systemd サーバー '{}' を再起動します...\n"
SYSTEMD_RESTART_SENT = "✅ 再起動要求を systemd に送信しました。\n"
SYSTEMD_REMOVING = "🛑 systemd サーバー '{}' を停止し、自動起動を無効にします...\n"
REMOVED = "✅ '{}' の登録を削除しました。\n"
STATUS_RUNNING = "✅ '{}' は稼働中です。\n"
STATUS_NOT_RUNNING = "⚠️ '{}' は稼働していません。\n"
REGISTRY_NEEDS_ROOT = "❌ /etc/zarv に書き込めないため、登録を変更できません。sudo を付けて root で実行してください。\n"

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
