"""Faults while zarv writes: a full disk, a read-only file system, and a lock
held by someone else, and standard output that cannot be written. The registry and the unit template are never left
truncated or half-written, a failed add leaves the old registry exactly as it
was and no temporary file behind, and waiting registrations all get stored."""

import contextlib
import errno
import fcntl
import json
import os
import subprocess
import time

from fixtures import CONFIG_DIR, CONFIG_FILE, LOCK_FILE, TEMPLATE, add_answers, record
from sandbox import ZARV, SandboxTest, file_state, mount

UNIT_DIR = os.path.dirname(TEMPLATE)
FILLER = "filler"
OLD = {"alpha": record("/srv/alpha/server_cfg.ini", "/srv/alpha/entry_list.ini")}


def fill(directory, leave=0):
    """Fills the file system of `directory` up, then frees `leave` bytes."""
    fd = os.open(os.path.join(directory, FILLER), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            try:
                os.write(fd, b"\0" * 4096)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                break
        if leave:
            os.ftruncate(fd, os.fstat(fd).st_size - leave)
    finally:
        os.close(fd)


class WriteFaults(SandboxTest):
    def setUp(self):
        super().setUp()
        os.makedirs(UNIT_DIR, exist_ok=True)

    @contextlib.contextmanager
    def mounted_over(self, directory, *options, read_only=False):
        """A mount over `directory` for the time of the block."""
        os.makedirs(directory, exist_ok=True)
        mount(*options, directory)
        try:
            if read_only:
                mount("-o", "remount,bind,ro", directory)
            yield
        finally:
            subprocess.run(["umount", directory], check=True)

    def small_tmpfs(self, directory, size):
        return self.mounted_over(directory, "-t", "tmpfs", "-o", f"size={size}", "tmpfs")

    def read_only(self, directory):
        return self.mounted_over(directory, "--bind", directory, read_only=True)

    def add(self, name, systemd="", cfg=None):
        cfg = cfg or f"/srv/{name}/server_cfg.ini"
        return self.box.zarv("add", input=add_answers(name, cfg, f"/srv/{name}/entry_list.ini", "", systemd))

    def assertFailedWithout(self, result):
        """Exit 1, one diagnostic line, and no claim that anything was stored."""
        self.assertFailedCleanly(result)
        self.assertTrue(result.stderr.startswith(b"zarv: error: "), result.stderr)
        self.assertNotIn("✅ サーバー".encode(), result.stdout)

    def assertOnly(self, directory, names):
        """No temporary file is left in `directory` (the lock file may stay)."""
        self.assertEqual(sorted(set(os.listdir(directory)) - {os.path.basename(LOCK_FILE)}), sorted(names))

    def test_full_disk_under_the_registry(self):
        long_cfg = "/srv/" + "c" * 20000 + "/server_cfg.ini"  # the new text needs several pages
        cases = [("full, a registry present", OLD, 0),
                 ("room for only part of the new text", OLD, 8192),
                 ("full, no registry yet", None, 0)]
        for label, old, leave in cases:
            with self.subTest(label), self.small_tmpfs(CONFIG_DIR, "256k"):
                if old is not None:
                    self.box.write_registry(json.dumps(old))
                before = file_state(CONFIG_FILE) if old is not None else None
                fill(CONFIG_DIR, leave)

                result = self.add("beta", cfg=long_cfg)
                self.assertFailedWithout(result)
                self.assertIn(b"No space left on device", result.stderr)
                if old is None:
                    self.assertFalse(os.path.exists(CONFIG_FILE))
                else:
                    self.assertEqual(file_state(CONFIG_FILE), before)
                present = [FILLER] + ([] if old is None else ["servers.json"])
                self.assertOnly(CONFIG_DIR, present)

                # With room again, the same registration goes through.
                os.unlink(os.path.join(CONFIG_DIR, FILLER))
                self.assertRun(self.add("beta", cfg=long_cfg), 0)
                self.assertEqual(json.loads(self.box.read_registry()),
                                 dict(old or {}, beta=record(long_cfg, "/srv/beta/entry_list.ini")))

    def test_full_disk_under_the_unit_template(self):
        self.box.write_registry(json.dumps(OLD))
        before = file_state(CONFIG_FILE)
        with self.small_tmpfs(UNIT_DIR, "64k"):
            fill(UNIT_DIR)
            result = self.add("beta", systemd="y")
            self.assertFailedWithout(result)
            self.assertIn(b"No space left on device", result.stderr)
            self.assertFalse(os.path.exists(TEMPLATE))
            self.assertOnly(UNIT_DIR, [FILLER])
        self.assertEqual(file_state(CONFIG_FILE), before)
        self.assertEqual(self.box.stub_calls(), [], "nothing is reloaded")

    def test_read_only_file_systems(self):
        cases = [("registry directory", CONFIG_DIR, ""), ("unit directory", UNIT_DIR, "y")]
        for label, directory, systemd in cases:
            with self.subTest(label):
                self.box.write_registry(json.dumps(OLD))
                before = file_state(CONFIG_FILE)
                listing = os.listdir(directory)
                with self.read_only(directory):
                    result = self.add("beta", systemd=systemd)
                self.assertFailedWithout(result)
                self.assertIn(b"Read-only file system", result.stderr)
                self.assertEqual(file_state(CONFIG_FILE), before)
                self.assertFalse(os.path.exists(TEMPLATE))
                self.assertEqual(os.listdir(directory), listing)
                self.assertEqual(self.box.stub_calls(), [])

    def test_read_only_etc_without_a_registry_directory(self):
        with self.read_only("/etc"):
            self.assertFailedWithout(self.add("beta"))
        self.assertFalse(os.path.exists(CONFIG_DIR))

    def blocked_on_lock(self, pid):
        """Whether pid waits for a flock (a '->' line of /proc/locks)."""
        with open("/proc/locks") as f:
            return any(fields[1] == "->" and fields[2] == "FLOCK" and fields[5] == str(pid)
                       for fields in (line.split() for line in f) if len(fields) > 5)

    def test_add_waits_for_a_held_lock_then_completes(self):
        self.box.write_registry(json.dumps(OLD))
        before = file_state(CONFIG_FILE)
        holder = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX)
            with open(os.path.join(self.box.scratch, "out"), "w+b") as out:
                add = subprocess.Popen([ZARV, "add"], stdin=subprocess.PIPE, stdout=out, stderr=out,
                                       env=self.box.env(), cwd=self.box.scratch)
                self.box.pids.append(add.pid)
                add.stdin.write(add_answers("beta", "c", "e").encode())
                add.stdin.close()
                deadline = time.monotonic() + 60  # only against a hang
                while not self.blocked_on_lock(add.pid):
                    self.assertIsNone(add.poll(), "add did not wait for the lock")
                    self.assertLess(time.monotonic(), deadline, "add never reached the lock")
                    time.sleep(0.05)
                self.assertEqual(file_state(CONFIG_FILE), before, "written while the lock was held")
        finally:
            os.close(holder)
        self.assertEqual(add.wait(timeout=60), 0)
        self.assertEqual(json.loads(self.box.read_registry()), dict(OLD, beta=record("c", "e")))

    def test_parallel_registrations_are_all_stored(self):
        # A large registry takes a while to load and save, so registrations
        # that did not wait for one another would overwrite one another.
        old = dict(OLD, bulk=dict(record("c", "e"), extra=["x" * 1000] * 5000))
        self.box.write_registry(json.dumps(old))
        names = [f"server-{i}" for i in range(8)]
        runs = []
        for name in names:
            run = subprocess.Popen([ZARV, "add"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.box.env(), cwd=self.box.scratch)
            self.box.pids.append(run.pid)
            runs.append(run)
        for name, run in zip(names, runs):
            run.stdin.write(add_answers(name, f"/srv/{name}/c", f"/srv/{name}/e").encode())
            run.stdin.close()
        for name, run in zip(names, runs):
            with run.stdout, run.stderr:
                self.assertEqual(run.wait(timeout=120), 0, run.stderr.read())
                self.assertIn(f"✅ サーバー '{name}' を登録しました。".encode(), run.stdout.read())
        stored = json.loads(self.box.read_registry())
        self.assertEqual(set(stored) - set(old), set(names), "a registration was lost")
        self.assertEqual(stored, dict(old, **{n: record(f"/srv/{n}/c", f"/srv/{n}/e") for n in names}))
        self.assertEqual(list(stored)[:2], ["alpha", "bulk"])
        self.assertOnly(CONFIG_DIR, ["servers.json"])


class Output(SandboxTest):
    def test_output_that_cannot_be_written_is_a_failure(self):
        self.box.write_registry(json.dumps({"a": record("c", "e")}))
        for args in (["list"], [], ["--help"], ["start", "nobody"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                result = subprocess.run([ZARV, *args], stdout=full, stderr=subprocess.PIPE,
                                        env=self.box.env(), timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"zarv: error: cannot write standard output: "
                                                b"No space left on device\n")
