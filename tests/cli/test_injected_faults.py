"""Faults injected into add, start and stop: system-call errors (through
strace), a file-size limit, signal dispositions inherited from the parent,
and a run killed while it saves. A path that can't be examined is never
taken for missing, a link at the unit template's place is never replaced, a
registry keeps its owner and mode, a write beyond the limit is a clean
failure, stale temporary copies are cleared, children are waited for
whatever the dispositions, and an interrupted read is read again. Every test
also checks that the registry is either exactly as it was or exactly what it
should have become, never torn, with no temporary copy left beside it."""

import errno
import json
import os
import resource
import shutil
import signal
import subprocess

import terminal
from fixtures import CONFIG_FILE, DEFAULT_ACSERVER, TEMPLATE, add_answers, record, server_record
from sandbox import STUBS, SYSTEM_PATH, ZARV, SandboxTest, file_state, is_alive

CONFIG_DIR = os.path.dirname(CONFIG_FILE)
UNIT_DIR = os.path.dirname(TEMPLATE)
LOCK_FILE = CONFIG_FILE + ".lock"
OLD = {"alpha": record("/srv/alpha/server_cfg.ini", "/srv/alpha/entry_list.ini")}
NEW = record("/srv/beta/server_cfg.ini", "/srv/beta/entry_list.ini")
REGISTERED = "✅ サーバー".encode()
TEMPLATE_NOTICE = "🧩".encode()
CUSTOM_UNIT = b"[Service]\nExecStart=/opt/admin/own-unit\n"
# Registered with the paths its unit runs it with, so add has nothing to warn about.
MANAGED = server_record("managed", use_systemd=True)


def strace(*options):
    """strace in front of zarv: its own output discarded, children followed."""
    return [shutil.which("strace") or "strace", "-f", "-qq", "-o", "/dev/null", *options]


def fail_stat_of(path, error):
    """Every stat-like call on `path` fails with `error`."""
    return strace("-P", path, "-e", f"inject=%%stat:error={error}")


def ignoring(*signals):
    """A preexec_fn: the parent leaves these signals ignored across exec."""
    def preexec():
        for number in signals:
            signal.signal(number, signal.SIG_IGN)
    return preexec


def file_size_limit(size):
    """A preexec_fn: `ulimit -f` of `size` bytes, SIGXFSZ at its default."""
    def preexec():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return preexec


def entry_state(path):
    """What shows that whatever is at `path` was left alone: a link's inode
    and target, a file's file_state, or None when nothing is there."""
    if os.path.islink(path):
        return os.lstat(path).st_ino, os.readlink(path)
    return file_state(path) if os.path.lexists(path) else None


def ignored_signals(pid):
    """The set of signals that a process ignores, from /proc."""
    with open(f"/proc/{pid}/status") as f:
        mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigIgn:"))
    return {number for number in range(1, 65) if mask >> (number - 1) & 1}


class InjectedFaults(SandboxTest):
    def setUp(self):
        super().setUp()
        os.makedirs(UNIT_DIR, exist_ok=True)
        self.unit_files = set(os.listdir(UNIT_DIR))  # what the machine's /etc has there
        self.box.write_registry(json.dumps(OLD))

    def run_zarv(self, *args, answers=None, before=(), preexec_fn=None, env=None):
        """zarv (behind `before`, e.g. strace) with the answers on a file as
        standard input."""
        answers_file = os.path.join(self.box.scratch, "answers")
        with open(answers_file, "w") as f:
            f.write(answers or "")
        with open(answers_file, "rb") as stdin:
            return subprocess.run([*before, os.path.abspath(ZARV), *args], stdin=stdin, capture_output=True,
                                  env=env or (self.box.env_under_ptrace() if before else self.box.env()),
                                  cwd=self.box.scratch,
                                  preexec_fn=preexec_fn, timeout=60)

    def add(self, systemd="", name="beta", cfg=None, **options):
        cfg = cfg or NEW["cfg"]
        return self.run_zarv("add", answers=add_answers(name, cfg, NEW["entry"], "", systemd), **options)

    def assertFailedWithout(self, result, reason):
        """Exit 1, one `zarv: error:` line giving the reason, and no claim
        that anything was stored."""
        self.assertFailedCleanly(result)
        self.assertTrue(result.stderr.startswith(b"zarv: error: "), result.stderr)
        self.assertIn(reason.encode(), result.stderr)
        self.assertNotIn(REGISTERED, result.stdout)

    def assertOnly(self, directory, names):
        """What `directory` holds, the lock file aside: no temporary copy."""
        self.assertEqual(sorted(set(os.listdir(directory)) - {os.path.basename(LOCK_FILE)}), sorted(names))

    def assertUnitFiles(self, *names):
        """The unit directory holds these besides its own files: no
        temporary file is left."""
        self.assertEqual(set(os.listdir(UNIT_DIR)) - self.unit_files, set(names))

    def assertStored(self, expected):
        """The registry is whole and holds exactly `expected`."""
        self.assertEqual(json.loads(self.box.read_registry()), expected)
        self.assertOnly(CONFIG_DIR, ["servers.json"])

    def assertUntouched(self, before):
        """The registry is exactly as it was, and nothing lies beside it."""
        self.assertEqual(file_state(CONFIG_FILE), before)
        self.assertOnly(CONFIG_DIR, ["servers.json"])


class UnitTemplateExamined(InjectedFaults):
    def test_links_at_the_template_path_are_never_replaced(self):
        elsewhere = "/srv/units/assettocorsa@.service"
        partner = os.path.join(UNIT_DIR, "loop-partner.service")
        cases = [("dangling link to a unit kept elsewhere", [(TEMPLATE, elsewhere)]),
                 ("link to itself", [(TEMPLATE, TEMPLATE)]),
                 ("loop of two links", [(TEMPLATE, partner), (partner, TEMPLATE)])]
        for label, links in cases:
            with self.subTest(label):
                for leftover in (TEMPLATE, partner):  # from a case that failed
                    if os.path.lexists(leftover):
                        os.unlink(leftover)
                self.box.write_registry(json.dumps(OLD))
                self.box.clear_stub_calls()
                for link, target in links:
                    os.symlink(target, link)

                result = self.add("y")
                self.assertRun(result, 0, stderr=None)
                self.assertNotIn(TEMPLATE_NOTICE, result.stdout)
                for link, target in links:
                    self.assertEqual(os.readlink(link), target, "the link was replaced")
                self.assertFalse(os.path.lexists(elsewhere))
                self.assertUnitFiles(*(os.path.basename(link) for link, _ in links))
                self.assertEqual([call[2] for call in self.box.sudo_calls()], ["daemon-reload"],
                                 "only the reload that always follows")
                self.assertStored(dict(OLD, beta=dict(NEW, use_systemd=True)))

    def test_a_template_path_that_cannot_be_examined_is_a_failure(self):
        def edited_template():
            with open(TEMPLATE, "wb") as f:
                f.write(CUSTOM_UNIT)

        cases = [("no template, I/O error", errno.EIO, None),
                 ("an edited template, I/O error", errno.EIO, edited_template),
                 ("an edited template, no permission", errno.EACCES, edited_template),
                 ("a dangling link, I/O error", errno.EIO,
                  lambda: os.symlink("/srv/units/gone.service", TEMPLATE))]
        for label, error, make in cases:
            with self.subTest(label):
                if os.path.lexists(TEMPLATE):
                    os.unlink(TEMPLATE)
                if make:
                    make()
                template_before = entry_state(TEMPLATE)
                registry_before = file_state(CONFIG_FILE)
                self.box.clear_stub_calls()

                result = self.add("y", before=fail_stat_of(TEMPLATE, errno.errorcode[error]))
                self.assertFailedWithout(result, f"cannot examine {TEMPLATE}: {os.strerror(error)}")
                self.assertNotIn(TEMPLATE_NOTICE, result.stdout)
                self.assertEqual(entry_state(TEMPLATE), template_before)
                self.assertUnitFiles(*([os.path.basename(TEMPLATE)] if make else []))
                self.assertEqual(self.box.stub_calls(), [], "nothing is reloaded")
                self.assertUntouched(registry_before)


class RegistryOwnerAndMode(InjectedFaults):
    def test_a_registry_that_cannot_be_examined_is_not_replaced(self):
        os.chown(CONFIG_FILE, 1234, 1234)
        os.chmod(CONFIG_FILE, 0o600)
        before = file_state(CONFIG_FILE)
        result = self.add(before=fail_stat_of(CONFIG_FILE, "EIO"))
        self.assertFailedWithout(result, f"cannot examine {CONFIG_FILE}: {os.strerror(errno.EIO)}")
        self.assertUntouched(before)
        self.assertEqual(os.stat(CONFIG_FILE).st_uid, 1234)

    def test_owner_and_every_mode_bit_are_kept(self):
        # Changing the owner clears set-user-ID and set-group-ID; the mode
        # has to go back on afterwards.
        cases = [(0o600, 1234, 1234), (0o4644, 0, 0), (0o6754, 1234, 4321), (0o2770, 0, 4321)]
        for mode, uid, gid in cases:
            with self.subTest(mode=oct(mode), uid=uid, gid=gid):
                self.box.write_registry(json.dumps(OLD))
                os.chown(CONFIG_FILE, uid, gid)
                os.chmod(CONFIG_FILE, mode)
                self.assertRun(self.add(), 0, stderr=None)
                info = os.stat(CONFIG_FILE)
                self.assertEqual((oct(info.st_mode & 0o7777), info.st_uid, info.st_gid), (oct(mode), uid, gid))
                self.assertStored(dict(OLD, beta=NEW))


class FileSizeLimit(InjectedFaults):
    def test_a_write_beyond_the_limit_is_a_clean_failure(self):
        long_cfg = "/srv/" + "c" * 20000 + "/server_cfg.ini"
        # (label, systemd answer, cfg answer, limit in bytes)
        cases = [("registry larger than the limit", "", long_cfg, 8192),
                 ("unit template larger than the limit", "y", NEW["cfg"], 100)]
        for label, systemd, cfg, limit in cases:
            with self.subTest(label):
                before = file_state(CONFIG_FILE)
                self.box.clear_stub_calls()

                result = self.add(systemd, cfg=cfg, preexec_fn=file_size_limit(limit))
                self.assertFailedWithout(result, os.strerror(errno.EFBIG))
                self.assertUnitFiles()
                self.assertEqual(self.box.stub_calls(), [])
                self.assertUntouched(before)

                # Without the limit the same registration goes through.
                self.assertRun(self.add(systemd, cfg=cfg), 0, stderr=None)
                self.assertStored(dict(OLD, beta=dict(NEW, cfg=cfg, use_systemd=systemd == "y")))
                self.box.write_registry(json.dumps(OLD))
                if os.path.exists(TEMPLATE):
                    os.unlink(TEMPLATE)


class StaleTemporaries(InjectedFaults):
    def test_a_copy_left_by_a_killed_save_is_removed_by_the_next_add(self):
        before = file_state(CONFIG_FILE)
        # Killed just as the finished copy would replace the registry.
        killed = self.add(before=strace("-e", "inject=rename:signal=SIGKILL"))
        self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
        self.assertEqual(file_state(CONFIG_FILE), before)
        [left] = [n for n in os.listdir(CONFIG_DIR) if n.startswith(".servers.json.")]
        with open(os.path.join(CONFIG_DIR, left), "rb") as f:
            self.assertEqual(json.loads(f.read()), dict(OLD, beta=NEW), "not the killed run's copy")

        self.assertRun(self.add(name="gamma"), 0, stderr=None)
        self.assertStored(dict(OLD, gamma=NEW))

    def test_only_the_tools_own_temporary_files_are_removed(self):
        def regular(name):
            with open(os.path.join(CONFIG_DIR, name), "w") as f:
                f.write("{}")

        def directory(name):
            os.mkdir(os.path.join(CONFIG_DIR, name))

        def link(name):
            os.symlink("notes.txt", os.path.join(CONFIG_DIR, name))

        def others(name):
            regular(name)
            os.chown(os.path.join(CONFIG_DIR, name), 1234, 1234)

        removed = [(".servers.json.zarv-tmp-AbC123", regular), (".servers.json.zarv-tmp-zzzzzz", regular),
                   (".servers.json.zarv-tmp-000000", regular)]
        # An administrator's copies, named as they come, are never taken for the tool's.
        kept = [("notes.txt", regular), (".servers.json.bak", regular), (".servers.json.backup", regular),
                (".servers.json.2024Q1", regular), (".servers.json.AbC123", regular),
                (".servers.json.zarv-tmp-AbC12", regular), (".servers.json.zarv-tmp-AbC1234", regular),
                (".servers.json.zarv-tmp-AbC-23", regular), ("servers.json.zarv-tmp-AbC123", regular),
                (".servers.json.lock.zarv-tmp-AbC123", regular), (".other.json.zarv-tmp-AbC123", regular),
                (".servers.json.zarv-tmp-Dir123", directory), (".servers.json.zarv-tmp-Lnk123", link),
                (".servers.json.zarv-tmp-Usr123", others)]
        for name, make in removed + kept:
            make(name)

        self.assertRun(self.add(), 0, stderr=None)
        self.assertEqual(json.loads(self.box.read_registry()), dict(OLD, beta=NEW))
        self.assertOnly(CONFIG_DIR, ["servers.json"] + [name for name, _ in kept])
        self.assertEqual(os.readlink(os.path.join(CONFIG_DIR, ".servers.json.zarv-tmp-Lnk123")), "notes.txt")


class InheritedSignalDispositions(InjectedFaults):
    """The parent leaves SIGCHLD ignored: finished children are then reaped
    by the system unless the tool puts SIGCHLD back to its default."""

    def setUp(self):
        super().setUp()
        self.box.write_registry(json.dumps(dict(OLD, managed=MANAGED)))

    def test_children_are_waited_for(self):
        cases = [("start", ["start", "managed"], ["enable", "start"], "✅ 起動要求を systemd に送信しました。"),
                 ("stop", ["stop", "managed"], ["stop"], "✅ 停止要求を systemd に送信しました。"),
                 ("add", ["add"], ["daemon-reload", "daemon-reload"], "⚙️ systemd をリロードしました。")]
        for label, args, verbs, line in cases:
            with self.subTest(label):
                self.box.clear_stub_calls()
                answers = add_answers("managed", MANAGED["cfg"], MANAGED["entry"], "", "y") if label == "add" else None
                result = self.run_zarv(*args, answers=answers, preexec_fn=ignoring(signal.SIGCHLD))
                self.assertRun(result, 0, stderr=None)
                self.assertIn(line, result.stdout.decode().splitlines())
                self.assertNotIn("❌", result.stdout.decode())
                self.assertNotIn("⚠️", result.stdout.decode())
                self.assertEqual([call[2] for call in self.box.sudo_calls()], verbs)
        self.assertStored(dict(OLD, managed=MANAGED))

    def test_a_direct_server_is_stopped_and_waited_for(self):
        self.box.install_standin(DEFAULT_ACSERVER)
        direct = record("/srv/direct/server_cfg.ini", "/srv/direct/entry_list.ini")
        self.box.write_registry(json.dumps({"direct": direct}))
        server = self.box.spawn([DEFAULT_ACSERVER, "-c", direct["cfg"], "-e", direct["entry"]])
        result = self.run_zarv("stop", "direct", preexec_fn=ignoring(signal.SIGCHLD))
        self.assertRun(result, 0, "🛑 手動サーバー 'direct' を停止中...\n✅ 手動サーバーを停止しました。\n")
        self.assertTrue(self.box.wait_until_gone(server))
        self.assertStored({"direct": direct})

    def test_programs_start_with_sigchld_and_sigxfsz_at_their_defaults(self):
        # systemctl here notes what its process ignores.
        bin_dir = os.path.join(self.box.scratch, "bin")
        os.mkdir(bin_dir)
        noted = os.path.join(self.box.scratch, "ignored")
        with open(os.path.join(bin_dir, "systemctl"), "w") as f:
            f.write('#!/bin/sh\ngrep "^SigIgn:" /proc/$$/status >>"$ZARV_IGNORED_LOG"\n')
        os.chmod(os.path.join(bin_dir, "systemctl"), 0o755)
        env = self.box.env(PATH=f"{bin_dir}:{STUBS}:{SYSTEM_PATH}", ZARV_IGNORED_LOG=noted)
        both = ignoring(signal.SIGCHLD, signal.SIGXFSZ)

        result = self.run_zarv("start", "managed", env=env, preexec_fn=both)
        self.assertRun(result, 0, "🚀 systemd サーバー 'managed' を起動します...\n"
                                  "✅ 起動要求を systemd に送信しました。\n")
        with open(noted) as f:
            masks = [int(line.split()[1], 16) for line in f]
        # enable and start, and the systemctl show calls that watch the unit after the start
        self.assertGreaterEqual(len(masks), 3)
        for mask in masks:
            self.assertFalse(mask >> (signal.SIGCHLD - 1) & 1, "SIGCHLD still ignored")
            self.assertFalse(mask >> (signal.SIGXFSZ - 1) & 1, "SIGXFSZ still ignored")

        # A direct server, which the tool leaves running, too.
        self.box.install_standin(DEFAULT_ACSERVER)
        direct = record("/srv/direct/server_cfg.ini", "/srv/direct/entry_list.ini")
        self.box.write_registry(json.dumps({"direct": direct}))
        self.assertRun(self.run_zarv("start", "direct", preexec_fn=both), 0, stderr=None)
        [server] = self.box.wait_for_process([DEFAULT_ACSERVER, "-c", direct["cfg"], "-e", direct["entry"]])
        self.assertTrue(is_alive(server))
        self.assertFalse({signal.SIGCHLD, signal.SIGXFSZ} & ignored_signals(server))
        self.assertStored({"direct": direct})


class InterruptedAnswers(InjectedFaults):
    def test_an_interrupted_read_is_read_again(self):
        long_name = "n" * 10000  # read in several pieces
        # (label, name, which reads of standard input are interrupted)
        cases = [("the first read", "beta", "1"),
                 ("every other read", "beta", "1+2"),
                 ("reads in the middle of an answer", long_name, "2..3")]
        for label, name, when in cases:
            with self.subTest(label):
                self.box.write_registry(json.dumps(OLD))
                answers_file = os.path.join(self.box.scratch, "answers")
                interrupt = strace("-P", answers_file, "-e", "trace=read",
                                   "-e", f"inject=read:error=EINTR:when={when}")
                result = self.add(name=name, before=interrupt)
                self.assertRun(result, 0, stderr=b"")
                self.assertIn(f"✅ サーバー '{name}' を登録しました。".encode(), result.stdout)
                self.assertStored(dict(OLD, **{name: NEW}))

    def test_on_a_terminal_the_question_is_asked_again(self):
        prompt = "サーバー名 >> "
        # strace watches reads of the terminal itself, whose name only the child knows.
        interrupt = " ".join(strace("-e", "trace=read", "-e", "inject=read:error=EINTR:when=1"))
        shell_line = f'exec {interrupt} -P "$(tty)" "$0" add'
        run = terminal.start(["/bin/sh", "-c", shell_line, os.path.abspath(ZARV)],
                             env=self.box.env_under_ptrace(),
                             cwd=self.box.scratch)
        self.addCleanup(run.close)
        run.wait_for(terminal.on_terminal(prompt + "\n" + prompt))  # interrupted: asked once more, on a new line
        run.type("tty\rc\re\r\r\r")
        status, shown = run.finish()
        self.assertEqual(status, 0, shown)
        self.assertIn("✅ サーバー 'tty' を登録しました。".encode(), shown)
        self.assertStored(dict(OLD, tty=record("c", "e")))
