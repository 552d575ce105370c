"""Runs commands inside the booted box of run_e2e.sh, as its administrator.

Every command enters all the box's namespaces and its root with nsenter and
starts with a clean root environment, so what runs sees only the box: its
systemd, its processes and its overlay of the machine's files.
"""

import json
import os
import subprocess
import time

import terminal
from fixtures import (CONFIG_FILE, add_answers, content_dirs, game_cfg_text, game_entry_text, registered, server_record,
                      standin_section)

BOX_PID = os.environ.get("ZARV_BOX_PID", "")
BOX_ENVIRONMENT = [
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "LANG=C.UTF-8",
    "HOME=/root",
    "TERM=xterm",
]
BOX_PYTHON = "/usr/bin/python3"
TERMINAL = "/opt/zarv-e2e/terminal.py"

# A ceiling against hangs, never a measure of speed.
WAIT_SECONDS = 90


def box_command(argv):
    if not BOX_PID:
        raise RuntimeError("ZARV_BOX_PID is not set: run these tests through run_e2e.sh")
    return ["nsenter", "-t", BOX_PID, "-a", "-r", "-w", "--", "/usr/bin/env", "-i", *BOX_ENVIRONMENT, *argv]


def run(*argv, input="", check=True):
    """Runs a program in the box to its end; returns the CompletedProcess (text)."""
    result = subprocess.run(box_command(argv), input=input, capture_output=True, text=True,
                            timeout=WAIT_SECONDS)
    if check and result.returncode != 0:
        raise AssertionError(f"{argv!r} failed with {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


def zarv(*args, input=""):
    return run("zarv", *args, input=input, check=False)


def add_server(name, cfg, entry, use_systemd):
    """Registers a server on the default executable through zarv's dialogue."""
    return zarv("add", input=add_answers(name, cfg, entry, "", "y" if use_systemd else "n"))


def register_with_ports(name, use_systemd, ports):
    """Registers a server through the dialogue, with a server_cfg.ini that asks
    for `ports` (UDP, TCP, HTTP); returns its record."""
    rec = server_record(name, use_systemd=use_systemd)
    write_game_config(rec, name, ports)
    result = add_server(name, rec["cfg"], rec["entry"], use_systemd=use_systemd)
    if not result.stdout.endswith(registered(name, use_systemd)):
        raise AssertionError(f"registering {name} failed:\n{result.stdout}{result.stderr}")
    return rec


def write_game_config(rec, name, ports=None, standin=""):
    """A complete game configuration for the server of `rec`: its cfg, asking
    for `ports` (UDP, TCP, HTTP; None: none, so the stand-in binds nothing),
    with the stand-in's [STANDIN] `standin`; its entry list; and the content
    beside its executable, in the game directory (systemd's working
    directory too)."""
    write_file(rec["cfg"], game_cfg_text(name, ports) + standin_section(standin))
    write_file(rec["entry"], game_entry_text())
    run("mkdir", "-p", *content_dirs(os.path.dirname(rec["acServer"])))


def write_file(path, text, append=False):
    redirect = ">>" if append else ">"
    run("/bin/sh", "-c", f'mkdir -p "${{1%/*}}" && cat {redirect}"$1"', "sh", path, input=text)


def read_file(path):
    return run("cat", path).stdout


def read_registry():
    return json.loads(read_file(CONFIG_FILE))


def path_exists(path):
    return run("test", "-e", path, check=False).returncode == 0


def unit_property(unit, name):
    return run("systemctl", "show", "--property", name, "--value", unit).stdout.strip()


def process_argv(pid):
    return run("cat", f"/proc/{pid}/cmdline").stdout.split("\0")[:-1]


def process_user(pid):
    return run("ps", "-o", "user=", "-p", str(pid)).stdout.strip()


def pids_running(argv):
    """Box pids of the live processes whose arguments are exactly argv (no blanks inside)."""
    listing = run("ps", "-e", "-o", "pid=,args=").stdout
    wanted = " ".join(argv)
    return [int(pid) for pid, _, args in (line.strip().partition(" ") for line in listing.splitlines())
            if args.strip() == wanted]


def group_members(group):
    """Box pids of the live (not yet ended) processes of a process group."""
    listing = run("ps", "-e", "-o", "pid=,pgid=,stat=").stdout
    return [int(pid) for pid, pgid, stat in map(str.split, listing.splitlines())
            if int(pgid) == group and not stat.startswith("Z")]


def wait_until(condition, what):
    """Polls condition() until it gives a true value, which is returned."""
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"gave up waiting until {what}")


def start_on_terminal(*argv):
    """Starts a program on a pseudo-terminal of its own in the box: terminal.py
    runs there (run_e2e.sh put it in the box) and relays the terminal through
    pipes. Returns the terminal.Terminal that types into and reads it."""
    return terminal.through_pipes(box_command([BOX_PYTHON, TERMINAL, *argv]))


def start_process(argv):
    """Starts a program in the box without waiting for it; its standard
    streams are pipes (text). The caller ends it."""
    return subprocess.Popen(box_command(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
