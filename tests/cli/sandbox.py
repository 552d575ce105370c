"""A private /etc, /home and /run for each test, and helpers to run the real zarv.

The tests run inside run_in_sandbox.sh's private mount and PID namespaces.
Each Sandbox mounts, inside those namespaces only, an overlay over /etc whose
upper layer is a fresh tmpfs, and a tmpfs over /home and over /run, so the
tool's fixed paths (/etc/zarv, /etc/systemd/system, /home/steam, /run/zarv)
can be written freely; /srv and /opt get a tmpfs each too, for the
servers' files that tests lay out there. Only /etc, /home, /run, /srv, /opt
and a sandbox's scratch directory are private: tests write nowhere else.

Every sandbox starts as a host where zarv was never used, whatever the
machine has: what zarv keeps under /etc (its registry, the unit template and
zarv's own units there) is taken out of the overlay, and /run is empty but
for /run/systemd/system, which a host booted with systemd has (a sandbox
made with systemd=False lacks it, as a container without systemd does).
"""

import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from fixtures import CONFIG_FILE

HERE = os.path.dirname(os.path.abspath(__file__))
STUBS = os.path.join(HERE, "stubs")
ZARV = os.environ.get("ZARV_BIN", "")
STANDIN = os.environ.get("ZARV_STANDIN", "")
REGISTRY_ECHO = os.environ.get("ZARV_REGISTRY_ECHO", "")

SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
# For env(): the stub journalctl ends at once instead of following the journal.
JOURNAL_ENDS = {"ZARV_STUB_FAIL": "-u=0"}


def in_private_namespace():
    host = os.environ.get("ZARV_HOST_MOUNT_NS")
    return bool(host) and os.readlink("/proc/self/ns/mnt") != host


def mount(*args):
    subprocess.run(["mount", *args], check=True)


# Other places that tests lay files in (registered servers' paths), each a
# tmpfs of the sandbox's.
PRIVATE_ELSEWHERE = ["/srv", "/opt"]

# What a host where zarv is in use holds under /etc, hidden in every sandbox:
# the registry and its lock, the unit template with its drop-ins, and the
# units of zarv's own that an administrator may have put there.
ZARV_ETC = ["/etc/zarv", "/etc/systemd/system/assettocorsa@.service", "/etc/systemd/system/assettocorsa@.service.d"]
ZARV_ETC_UNIT_PREFIXES = ("zarv-", "zarv@")


class Sandbox:
    """Fresh /etc overlay and /home and /run tmpfs; undone by close()."""

    def __init__(self, systemd=True):
        if not in_private_namespace():
            raise RuntimeError("refusing to mount over /etc outside run_in_sandbox.sh")
        self.base = tempfile.mkdtemp(prefix="zarv-sandbox-")
        mount("-t", "tmpfs", "tmpfs", self.base)
        for d in ("upper", "work", "scratch"):
            os.mkdir(os.path.join(self.base, d))
        mount("-t", "overlay", "overlay", "-o",
              f"lowerdir=/etc,upperdir={self.base}/upper,workdir={self.base}/work", "/etc")
        # A home as on a real system: only root may add to it.
        mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", "/home")
        mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")
        # Where tests lay servers' files outside the game directory: never the machine's.
        for directory in PRIVATE_ELSEWHERE:
            mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", directory)
        forget_zarv_in_etc()
        if systemd:
            os.makedirs("/run/systemd/system")
        self.scratch = os.path.join(self.base, "scratch")
        self.stub_log = os.path.join(self.scratch, "stub-calls")
        self.pids = []
        self.overlays = []

    def close(self):
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # Nothing the test started may outlive its /etc, /home and /run: past
        # the unmounts below, a zarv still running (stopped, waiting for a
        # lock) would write the machine's own files.
        end_strays()
        for target in (*reversed(self.overlays), *PRIVATE_ELSEWHERE, "/run", "/home", "/etc", self.base):
            subprocess.run(["umount", "-l", target], check=False)
        os.rmdir(self.base)

    def overlay(self, directory):
        """Lays a private overlay over a directory of the machine (such as
        /usr/sbin, for a program that zarv runs by its fixed path), so that
        files can be put there for this sandbox only."""
        layer = os.path.join(self.base, "overlay-" + str(len(self.overlays)))
        os.makedirs(layer + "/upper")
        os.makedirs(layer + "/work")
        mount("-t", "overlay", "overlay", "-o",
              f"lowerdir={directory},upperdir={layer}/upper,workdir={layer}/work", directory)
        self.overlays.append(directory)

    def env(self, stubs=True, **extra):
        env = {"PATH": (STUBS + ":" if stubs else "") + SYSTEM_PATH,
               "LANG": "C.UTF-8", "ZARV_STUB_LOG": self.stub_log}
        # Options for a sanitizer build reach the binary under test.
        env.update({k: v for k, v in os.environ.items() if k in SANITIZER_OPTIONS})
        env.update(extra)
        return env

    def env_under_ptrace(self, **extra):
        """env() for zarv run under strace: a sanitizer build's leak checker
        can't work under ptrace, so it is turned off there."""
        asan = os.environ.get("ASAN_OPTIONS", "")
        return self.env(ASAN_OPTIONS=(asan + ":" if asan else "") + "detect_leaks=0", **extra)

    def env_without_programs(self):
        """PATH finds nothing: sudo is missing, whatever the machine has."""
        empty = os.path.join(self.scratch, "empty-bin")
        os.makedirs(empty, exist_ok=True)
        return self.env(PATH=empty)

    def zarv(self, *args, input=b"", stubs=True, env=None, cwd=None):
        """Runs zarv to its end; returns the CompletedProcess (bytes)."""
        if isinstance(input, str):
            input = input.encode()
        return subprocess.run([ZARV, *args], input=input, capture_output=True,
                              env=env or self.env(stubs), cwd=cwd or self.scratch, timeout=60)

    def stub_calls(self):
        """The argument vectors the stubs received, in order."""
        try:
            with open(self.stub_log, "rb") as f:
                data = f.read().decode()
        except FileNotFoundError:
            return []
        return [record.split("\x1f") for record in data.split("\x1e") if record]

    def sudo_calls(self):
        """The argument vectors that reached the sudo stub."""
        return [call for call in self.stub_calls() if call[0] == "sudo"]

    def clear_stub_calls(self):
        if os.path.exists(self.stub_log):
            os.unlink(self.stub_log)

    def spawn(self, argv):
        """Starts a process for the test itself; it is killed at the end."""
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pids.append(process.pid)
        return process.pid

    def hold_flock(self, path, *words):
        """Starts a process of the test's own that takes a flock on the file
        at path (created if missing) and keeps it, with `words` at the end of
        its command line; returns its pid once it holds the lock."""
        holder = ("import fcntl, sys, time\nf = open(sys.argv[1], 'a')\n"
                  "fcntl.flock(f, fcntl.LOCK_EX)\ntime.sleep(1000)\n")
        pid = self.spawn([sys.executable, "-c", holder, path, *words])
        if wait_until_held(path) != pid:
            raise AssertionError(f"{path} was held by another process than {pid}")
        return pid

    def write_registry(self, text):
        os.makedirs(os.path.dirname(CONFIG_FILE), exist_ok=True)
        with open(CONFIG_FILE, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)

    def read_registry(self):
        with open(CONFIG_FILE, "rb") as f:
            return f.read()

    def install_standin(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(STANDIN, path)

    def processes_running(self, argv, script=False):
        """Pids (of this PID namespace) whose command line is exactly argv;
        with `script`, that of a script that zarv started by its descriptor:
        the interpreter argv[0], /dev/fd/N, then the rest of argv."""
        if script:
            wanted = re.compile(re.escape(argv[0].encode()) + rb"\0/dev/fd/[0-9]+\0" +
                                re.escape(("\0".join(argv[1:]) + "\0").encode()))
        else:
            wanted = re.compile(re.escape(("\0".join(argv) + "\0").encode()))
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if wanted.fullmatch(f.read()):
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def wait_for_process(self, argv, timeout=10.0, script=False):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pids = self.processes_running(argv, script)
            if pids:
                self.pids.extend(pids)
                return pids
            time.sleep(0.05)
        raise AssertionError(f"no process {argv!r} appeared")

    def wait_until_gone(self, pid, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not is_alive(pid):
                return True
            time.sleep(0.05)
        return False


def ancestors():
    """This process and those above it, up to the namespace's first."""
    found, pid = set(), os.getpid()
    while pid > 0 and pid not in found:
        found.add(pid)
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                pid = int(f.read().rsplit(b")", 1)[1].split()[1])
        except OSError:
            break
    return found


def end_strays():
    """Kills every process of run_in_sandbox.sh's PID namespace but the test
    runner and those above it (all of them the tests'), and waits for them:
    what one test left running never reaches the next test, nor the machine."""
    keep = ancestors()
    strays = [int(entry) for entry in os.listdir("/proc") if entry.isdigit() and int(entry) not in keep]
    for pid in strays:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(is_alive(pid) for pid in strays):
        time.sleep(0.02)


def forget_zarv_in_etc():
    """Takes what zarv keeps under /etc out of the overlay (the machine's
    files stay as they are, below it)."""
    units = "/etc/systemd/system"
    paths = list(ZARV_ETC)
    if os.path.isdir(units):
        paths += [os.path.join(units, name) for name in os.listdir(units) if name.startswith(ZARV_ETC_UNIT_PREFIXES)]
    for path in paths:
        if os.path.islink(path) or os.path.isfile(path):
            os.unlink(path)
        elif os.path.isdir(path):
            shutil.rmtree(path)


def wait_until_port_held(protocol, port, timeout=10.0):
    """Waits until a socket in this network namespace holds the port: a TCP
    listener, or a bound UDP socket. False when none did by the timeout."""
    table, state = ("/proc/net/tcp", " 00000000:0000 0A") if protocol == "TCP" else ("/proc/net/udp", " ")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(table) as f:
            if f":{port:04X}{state}" in f.read():
                return True
        time.sleep(0.05)
    return False


def flock_holders(path):
    """Pids (of this PID namespace) that hold a flock on the file at path, as
    /proc/locks lists them; those waiting for one are left out."""
    info = os.stat(path)
    device = f"{os.major(info.st_dev):02x}:{os.minor(info.st_dev):02x}:{info.st_ino}"
    with open("/proc/locks") as f:
        return [int(fields[4]) for fields in map(str.split, f)
                if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == device]


def wait_until_held(path, timeout=30.0):
    """Waits until a process holds a flock on the file at path; its pid."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and (holders := flock_holders(path)):
            return holders[0]
        time.sleep(0.01)
    raise AssertionError(f"no process came to hold a lock on {path}")


def add_steam_user():
    """The server account, in the sandbox's /etc overlay only."""
    subprocess.run(["useradd", "--no-create-home", "--user-group", "steam"], check=True)


def steam_ids():
    entry = pwd.getpwnam("steam")
    return entry.pw_uid, entry.pw_gid


def as_steam(*argv):
    """Runs a command as the steam account, as an attacker who has it would."""
    return subprocess.run(["runuser", "-u", "steam", "--", *argv], check=True, capture_output=True)


def is_alive(pid):
    """Running and not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            state = f.read().rsplit(b")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in (b"Z", b"X")


def file_state(path):
    """What shows that a file was left alone: its bytes, modification time,
    inode (an atomic replace changes it) and mode."""
    info = os.stat(path)
    with open(path, "rb") as f:
        return f.read(), info.st_mtime_ns, info.st_ino, info.st_mode


class SandboxTest(unittest.TestCase):
    """A test case with a fresh sandbox per test; one without systemd when
    the class sets SYSTEMD = False."""

    SYSTEMD = True

    def setUp(self):
        self.box = Sandbox(systemd=self.SYSTEMD)
        self.addCleanup(self.box.close)

    def assertRun(self, result, status=0, stdout=None, stderr=b""):
        """Checks a finished run: exit status, and stdout/stderr when given."""
        detail = f"\nstdout: {result.stdout!r}\nstderr: {result.stderr!r}"
        self.assertEqual(result.returncode, status, detail)
        if stdout is not None:
            self.assertEqual(result.stdout.decode(), stdout, detail)
        if stderr is not None:
            self.assertEqual(result.stderr.decode() if isinstance(stderr, str) else result.stderr, stderr, detail)

    def assertFailedCleanly(self, result):
        """Exit 1 with a one-line diagnostic and no crash."""
        detail = f"\nstdout: {result.stdout!r}\nstderr: {result.stderr!r}"
        self.assertEqual(result.returncode, 1, detail)
        lines = result.stderr.decode(errors="replace").splitlines()
        self.assertEqual(len(lines), 1, detail)
        self.assertTrue(lines[0].startswith("zarv: "), detail)
