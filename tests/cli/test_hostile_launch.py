"""Whom root runs a direct server as, and what the server gets from the run
that started it; which processes count as the server; and how starts,
restarts and removals of one name wait for one another.

steam owns the game tree as the README lays it out; mallory is any other
user. Both act through runuser, as someone holding those accounts would."""

import fcntl
import json
import os
import pwd
import signal
import subprocess
import time

from fixtures import (DEFAULT_ACSERVER, DIRECT_STARTED, DIRECT_STARTING, DIRECT_STOPPED, DIRECT_STOPPING, GAME_DIR,
                      LOCK_WAITING, holder_text, name_lock, server_argv, server_dir, server_record,
                      write_game_config)
from sandbox import ZARV, SandboxTest, add_steam_user, as_steam, is_alive, steam_ids, wait_until_held

# Root's own tree for an executable, in the sandbox's /etc.
ROOT_DIR = "/etc/racing"
LINKS = "/etc/racing-links"
ROOT_ACSERVER = ROOT_DIR + "/acServer"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def proc_status(pid):
    """The Name: value lines of /proc/PID/status."""
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def proc_environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)


def open_fds(pid):
    return sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))


class Identity(SandboxTest):
    def setUp(self):
        super().setUp()
        add_steam_user()
        subprocess.run(["useradd", "--no-create-home", "--user-group", "mallory"], check=True)
        # steam is in a second group, which a server run as steam must have.
        subprocess.run(["groupadd", "racing"], check=True)
        subprocess.run(["usermod", "-aG", "racing", "steam"], check=True)
        uid, gid = steam_ids()
        os.makedirs(GAME_DIR)
        os.chown(GAME_DIR, uid, gid)
        self.box.install_standin(DEFAULT_ACSERVER)
        self.box.install_standin(ROOT_ACSERVER)
        os.chmod(ROOT_DIR, 0o755)
        self.used = []
        self.addCleanup(self.end_servers)
        self.use(DEFAULT_ACSERVER)

    def use(self, executable):
        self.record = server_record("practice", ac_server=executable)
        self.used.append(self.record)
        self.box.write_registry(json.dumps({"practice": self.record}))

    def end_servers(self):
        """The servers these tests started end with them, whatever was left."""
        for rec in self.used:
            for pid in self.box.processes_running(server_argv(rec)):
                os.kill(pid, signal.SIGKILL)

    def test_whose_file_it_is_decides_whose_rights_the_server_gets(self):
        uid, gid = steam_ids()
        write_game_config(self.record["cfg"], self.record["entry"], GAME_DIR, "practice")
        racing = int(subprocess.run(["getent", "group", "racing"], capture_output=True, text=True,
                                    check=True).stdout.split(":")[2])

        def replaced_by_steam():
            # What steam can do to the file the README gives it: put its own there.
            os.unlink(DEFAULT_ACSERVER)
            self.box.install_standin(DEFAULT_ACSERVER)
            os.chown(DEFAULT_ACSERVER, uid, gid)

        def link_into_steams_tree():
            os.makedirs(LINKS, exist_ok=True)
            os.symlink(DEFAULT_ACSERVER, f"{LINKS}/acServer")
            self.use(f"{LINKS}/acServer")

        # (label, set-up, uid the server runs with or None when refused, the
        #  ❌ reason when refused, the identity line of check)
        cases = [
            ("steam's executable", replaced_by_steam, uid, None,
             f"✅ AC: {DEFAULT_ACSERVER} は所有者 steam の権限で実行されます。"),
            ("root's executable in root's tree", lambda: self.use(ROOT_ACSERVER), 0, None,
             f"✅ AC: {ROOT_ACSERVER} は root の権限で実行されます。"),
            ("root's executable in steam's directory", lambda: None, None,
             f"{GAME_DIR} は steam が変更できるため、root では実行しません", None),
            ("a root-owned link to root's file in steam's directory", link_into_steams_tree, None,
             f"{GAME_DIR} は steam が変更できるため、root では実行しません", None),
            ("root's executable that its group may write",
             lambda: (self.use(ROOT_ACSERVER), os.chmod(ROOT_ACSERVER, 0o775)), None,
             f"{ROOT_ACSERVER} は root 以外のユーザーも変更できるため、root では実行しません", None),
            ("root's directory that others may write",
             lambda: (self.use(ROOT_ACSERVER), os.chmod(ROOT_DIR, 0o1777)), None,
             f"{ROOT_DIR} は root 以外のユーザーも変更できるため、root では実行しません", None),
        ]
        for label, prepare, runs_as, refusal, check_line in cases:
            with self.subTest(label):
                os.unlink(DEFAULT_ACSERVER)
                self.box.install_standin(DEFAULT_ACSERVER)
                os.chown(DEFAULT_ACSERVER, 0, 0)
                os.chmod(ROOT_ACSERVER, 0o755)
                os.chmod(ROOT_DIR, 0o755)
                if os.path.lexists(f"{LINKS}/acServer"):
                    os.unlink(f"{LINKS}/acServer")
                self.use(DEFAULT_ACSERVER)
                prepare()
                check = self.box.zarv("check", "practice").stdout.decode()
                result = self.box.zarv("start", "practice")
                if runs_as is None:
                    reason = refusal
                    self.assertRun(result, 1, DIRECT_STARTING.format("practice") +
                                   f"❌ {reason}。手動サーバー 'practice' は起動していません。\n")
                    self.assertEqual(self.box.processes_running(server_argv(self.record)), [])
                    self.assertIn(f"❌ AC: {self.record['acServer']}: {reason}。\n", check)
                    continue
                self.assertRun(result, 0, DIRECT_STARTING.format("practice") + DIRECT_STARTED)
                self.assertIn(check_line + "\n", check)
                self.assertNotIn("❌", check)
                [pid] = self.box.wait_for_process(server_argv(self.record))
                status = proc_status(pid)
                self.assertEqual(status["Uid"].split(), [str(runs_as)] * 4)
                if runs_as:
                    self.assertEqual(status["Gid"].split(), [str(gid)] * 4)
                    self.assertEqual(sorted(int(g) for g in status["Groups"].split()), sorted({gid, racing}))
                    environment = proc_environ(pid)
                    self.assertEqual([environment.get(k) for k in (b"HOME", b"USER", b"LOGNAME", b"SHELL")],
                                     [b"/home/steam", b"steam", b"steam", pwd.getpwnam("steam").pw_shell.encode()])
                    self.assertIn(f"ユーザー: steam ", self.box.zarv("status", "practice").stdout.decode())
                self.assertRun(self.box.zarv("stop", "practice"), 0)
                self.assertTrue(self.box.wait_until_gone(pid))

    def test_a_server_run_as_steam_logs_to_steams_file(self):
        uid, gid = steam_ids()
        os.chown(DEFAULT_ACSERVER, uid, gid)
        logs = f"{server_dir('practice')}/logs"
        for directory in (f"{GAME_DIR}/servers", server_dir("practice"), logs):
            os.makedirs(directory)
            os.chown(directory, uid, gid)
        self.assertRun(self.box.zarv("start", "practice"), 0)
        [pid] = self.box.wait_for_process(server_argv(self.record))
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/1"), f"{logs}/server.log")
        info = os.stat(f"{logs}/server.log")
        self.assertEqual((info.st_uid, info.st_gid), (uid, gid))

    def test_the_server_starts_clean_whatever_the_run_that_started_it_had(self):
        self.use(ROOT_ACSERVER)
        lock_path = os.path.join(self.box.scratch, "job.lock")
        held = open(lock_path, "w")
        self.addCleanup(held.close)
        fcntl.flock(held, fcntl.LOCK_EX)
        os.set_inheritable(held.fileno(), True)

        def as_a_careless_caller():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGUSR1})
            for ignored in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGPIPE):
                signal.signal(ignored, signal.SIG_IGN)

        with open(lock_path) as stdin:
            result = subprocess.run([ZARV, "start", "practice"], stdin=stdin, capture_output=True, timeout=60,
                                    env=self.box.env(FROM_CALLER="kept"), cwd=self.box.scratch,
                                    pass_fds=(held.fileno(),), preexec_fn=as_a_careless_caller)
        self.assertRun(result, 0)
        held.close()
        [pid] = self.box.wait_for_process(server_argv(self.record))
        self.assertEqual(open_fds(pid), [0, 1, 2])
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/0"), "/dev/null")
        status = proc_status(pid)
        self.assertEqual(int(status["SigBlk"], 16), 0)
        # The stand-in catches SIGTERM and SIGINT itself; nothing is ignored.
        self.assertEqual(int(status["SigIgn"], 16), 0)
        self.assertEqual(proc_environ(pid).get(b"FROM_CALLER"), b"kept")
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), self.box.scratch)
        # The caller's lock went with the caller.
        with open(lock_path) as again:
            fcntl.flock(again, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.assertRun(self.box.zarv("stop", "practice"), 0,
                       DIRECT_STOPPING.format("practice") + DIRECT_STOPPED)

    def test_a_caller_without_standard_input_still_gives_the_server_its_streams(self):
        # Closed, 0 is the first number the tool's own pipes and the log get.
        self.use(ROOT_ACSERVER)
        logs = f"{server_dir('practice')}/logs"
        os.makedirs(logs)
        result = subprocess.run([ZARV, "start", "practice"], capture_output=True, timeout=60, env=self.box.env(),
                                cwd=self.box.scratch, preexec_fn=lambda: os.close(0))
        self.assertRun(result, 0, DIRECT_STARTING.format("practice") + DIRECT_STARTED)
        [pid] = self.box.wait_for_process(server_argv(self.record))
        self.assertEqual(open_fds(pid), [0, 1, 2])
        self.assertEqual([os.readlink(f"/proc/{pid}/fd/{fd}") for fd in (0, 1, 2)],
                         ["/dev/null", f"{logs}/server.log", f"{logs}/server.log"])
        deadline = time.monotonic() + 10
        while "standin tick 1" not in open(f"{logs}/server.log").read():
            self.assertLess(time.monotonic(), deadline, "the server logged nothing")
            time.sleep(0.05)
        # The run's marker still comes before the server's own lines.
        self.assertTrue(open(f"{logs}/server.log").read().startswith("==== zarv "))

    def test_another_users_look_alike_is_shown_for_what_it_is_and_never_counts(self):
        uid, gid = steam_ids()
        os.chown(DEFAULT_ACSERVER, uid, gid)
        argv = server_argv(self.record)
        copy = subprocess.Popen(argv, user=uid, group=gid, extra_groups=[], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).pid
        self.box.pids.append(copy)
        self.box.wait_for_process(argv)
        warning = (f"⚠️ PID {copy} (ユーザー steam) は 'practice' と同じコマンドラインで動いていますが、"
                   "zarv が起動したサーバーではありません。\n")

        status = self.box.zarv("status", "practice")
        self.assertRun(status, 3)
        self.assertIn("    プロセス: なし\n" + warning, status.stdout.decode())
        self.assertNotIn("✅", status.stdout.decode())
        document = json.loads(self.box.zarv("status", "practice", "--json").stdout)
        self.assertEqual((document["running"], document["processes"]), (False, []))
        self.assertEqual(document["look_alikes"], [{"pid": copy, "uid": uid, "user": "steam", "server": None}])

        self.assertRun(self.box.zarv("start", "practice"), 0, DIRECT_STARTING.format("practice") + DIRECT_STARTED)
        launched = [pid for pid in self.box.processes_running(argv) if pid != copy]
        self.assertEqual(len(launched), 1)
        status = self.box.zarv("status", "practice")
        self.assertRun(status, 0)
        self.assertIn(f"    プロセス: PID {launched[0]}  ユーザー: steam ", status.stdout.decode())
        self.assertIn(warning, status.stdout.decode())
        self.assertTrue(is_alive(copy))

    def test_a_name_too_long_for_a_directory_runs_without_a_log(self):
        self.use(ROOT_ACSERVER)
        name = "n" * 256
        self.box.write_registry(json.dumps({name: self.record}))
        self.assertRun(self.box.zarv("start", name), 0, DIRECT_STARTING.format(name) + DIRECT_STARTED)
        [pid] = self.box.wait_for_process(server_argv(self.record))
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/1"), "/dev/null")


class Waits(SandboxTest):
    """Waits that outlast the process waited for, and the locks of names."""

    def setUp(self):
        super().setUp()
        self.box.install_standin(ROOT_ACSERVER)
        os.chmod(ROOT_DIR, 0o755)
        self.records = []
        self.addCleanup(self.end_servers)

    def end_servers(self):
        """The servers these tests started end with them, whatever was left."""
        for rec in self.records:
            for pid in self.box.processes_running(server_argv(rec)):
                os.kill(pid, signal.SIGKILL)

    def standin_record(self, name, behaviour=""):
        rec = server_record(name, ac_server=ROOT_ACSERVER)
        self.records.append(rec)
        write(rec["cfg"], f"[SERVER]\nNAME={name}\n\n[STANDIN]\n{behaviour}\n")
        write(rec["entry"], "[CAR_0]\n")
        return rec

    def take_pid_when_gone(self, pid, timeout=10.0):
        """Once `pid` is free again, starts a process that gets it (the
        sandbox's PID namespace hands out the next number). Its pid, or None
        when `pid` stayed taken."""
        deadline = time.monotonic() + timeout
        while os.path.exists(f"/proc/{pid}"):
            if time.monotonic() > deadline:
                return None
            time.sleep(0.001)
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
        return self.box.spawn(["sleep", "60"])

    def test_a_pid_taken_again_during_the_wait_is_not_the_server(self):
        # A name systemd can't take: no look for a unit left under the name
        # follows the wait, whose programs could take the freed pid first.
        name = "練習"
        for command in ("stop", "restart"):
            with self.subTest(command):
                rec = self.standin_record(name)
                self.box.write_registry(json.dumps({name: rec}))
                # The freed pid goes to whichever process starts next: when
                # that is restart's new server rather than the test's own,
                # the round shows nothing and runs again.
                for _ in range(5):
                    self.assertRun(self.box.zarv("start", name), 0)
                    [pid] = self.box.wait_for_process(server_argv(rec))
                    run = subprocess.Popen([ZARV, command, name], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           env=self.box.env(), cwd=self.box.scratch)
                    taker = self.take_pid_when_gone(pid)
                    out, err = run.communicate(timeout=60)
                    if taker == pid:
                        break
                    if taker is not None:
                        os.kill(taker, signal.SIGKILL)
                    self.assertRun(self.box.zarv("stop", name), 0)
                self.assertEqual(taker, pid, "the sandbox gave the pid to another process every time")
                self.assertEqual(run.returncode, 0, (out.decode(), err.decode()))
                self.assertNotIn("❌", out.decode())
                self.assertTrue(is_alive(taker), "the process with the reused pid was signalled")
                self.assertRun(self.box.zarv("stop", name), 0)

    def test_names_wait_for_their_own_lock_only_and_remove_waits_for_a_launch(self):
        slow = self.standin_record("slow", "stop_seconds=2")
        other = self.standin_record("other")
        self.box.write_registry(json.dumps({"slow": slow, "other": other}))
        self.assertRun(self.box.zarv("start", "slow"), 0)
        self.box.wait_for_process(server_argv(slow))

        restart = subprocess.Popen([ZARV, "restart", "slow"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=self.box.env(), cwd=self.box.scratch)
        # Restart holds the name while it waits out the server's 2 seconds.
        line = restart.stdout.readline().decode()
        self.assertEqual(line, "🔄 手動サーバー 'slow' を再起動中...\n")
        answer = os.path.join(self.box.scratch, "yes")
        write(answer, "y\n")
        with open(answer) as yes:
            remove = subprocess.Popen([ZARV, "remove", "slow"], stdin=yes, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=self.box.env(), cwd=self.box.scratch)
        self.assertRun(self.box.zarv("start", "other"), 0)
        self.assertIsNone(restart.poll(), "start of another name waited for the restart")
        restart_out, _ = restart.communicate(timeout=60)
        remove_out, remove_err = remove.communicate(timeout=60)
        self.assertEqual(remove.returncode, 0, (remove_out.decode(), remove_err.decode()))
        self.assertTrue(remove_out.decode().endswith("✅ 'slow' の登録を削除しました。\n"), remove_out.decode())
        # Whatever the restart launched, remove stopped it before its ✅.
        self.assertEqual(self.box.processes_running(server_argv(slow)), [])
        self.assertNotIn("slow", json.loads(self.box.read_registry()))

    def test_a_start_that_waited_while_its_registration_changed_starts_nothing(self):
        rec = self.standin_record("practice")
        holder = self.standin_record("holder", "stop_seconds=2")
        # A restart of a server with the same name holds the lock while it
        # waits out the server's 2 seconds, and is stopped there.
        self.box.write_registry(json.dumps({"practice": holder}))
        self.assertRun(self.box.zarv("start", "practice"), 0)
        restart = subprocess.Popen([ZARV, "restart", "practice"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=self.box.env(), cwd=self.box.scratch)
        self.box.pids.append(restart.pid)
        self.assertEqual(wait_until_held(name_lock("practice")), restart.pid)
        os.kill(restart.pid, signal.SIGSTOP)
        start = subprocess.Popen([ZARV, "start", "practice"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=self.box.env(), cwd=self.box.scratch)
        # Until start says that it waits for the restart.
        self.assertEqual(start.stdout.readline().decode(), DIRECT_STARTING.format("practice"))
        self.assertEqual(start.stdout.readline().decode(), LOCK_WAITING.format("practice", holder_text(restart.pid)))
        # The registration changes while start waits: it starts nothing.
        self.box.write_registry(json.dumps({"practice": rec}))
        os.kill(restart.pid, signal.SIGCONT)
        restart.communicate(timeout=60)
        out, _ = start.communicate(timeout=60)
        self.assertEqual(out.decode(), "❌ 'practice' の登録は変更されたため、起動していません。\n")
        self.assertEqual(start.returncode, 1)
        self.assertEqual(self.box.processes_running(server_argv(rec)), [])
