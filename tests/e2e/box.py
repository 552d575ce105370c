"""Runs commands inside the booted box of run_e2e.sh, as its administrator.

Every command enters all the box's namespaces and its root with nsenter and
starts with a clean root environment, so what runs sees only the box: its
systemd, its processes and its overlay of the machine's files.
"""

import os
import select
import subprocess
import time

from fixtures import add_answers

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
CTRL_C = b"\x03"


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


def write_file(path, text, append=False):
    redirect = ">>" if append else ">"
    run("/bin/sh", "-c", f'mkdir -p "${{1%/*}}" && cat {redirect}"$1"', "sh", path, input=text)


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


def wait_until(condition, what):
    """Polls condition() until it gives a true value, which is returned."""
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"gave up waiting until {what}")


class TerminalSession:
    """A program running on a pseudo-terminal of its own in the box."""

    def __init__(self, *argv):
        self.process = subprocess.Popen(box_command([BOX_PYTHON, TERMINAL, *argv]), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.shown = b""
        self.released = False  # the terminal's output has ended

    @property
    def screen(self):
        """Everything shown so far, as text."""
        return self.shown.decode(errors="replace")

    def wait_for(self, text, after=0):
        """Reads on until text shows up at or after offset `after` of the
        screen; returns the offset just past it."""
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            found = self.screen.find(text, after)
            if found >= 0:
                return found + len(text)
            if not self._read_some(deadline - time.monotonic()):
                raise AssertionError(f"{text!r} did not show up; the screen:\n{self.screen}")

    def press(self, keys):
        self.process.stdin.write(keys)
        self.process.stdin.flush()

    def finish(self):
        """Waits for the program to end and release the terminal; returns
        its status line, "exit N" or "signal N"."""
        self.process.stdin.close()
        deadline = time.monotonic() + WAIT_SECONDS
        while not self.released:
            if not self._read_some(deadline - time.monotonic()) and not self.released:
                raise AssertionError(f"the program did not end; the screen:\n{self.screen}")
        self.process.wait(timeout=WAIT_SECONDS)
        return self.process.stderr.read().decode(errors="replace").strip()

    def close(self):
        """Ends the session's process on the host if it is still there."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if not stream.closed:
                stream.close()

    def _read_some(self, timeout):
        """Adds what the terminal shows within timeout to the screen; False
        when nothing came or the output has ended."""
        if self.released or timeout <= 0:
            return False
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            return False
        chunk = os.read(self.process.stdout.fileno(), 4096)
        self.shown += chunk
        self.released = not chunk
        return bool(chunk)
