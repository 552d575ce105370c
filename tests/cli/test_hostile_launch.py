"""Whom root runs a direct server as, and what the server gets from the run
that started it; which processes count as the server; and how starts,
restarts and removals of one name wait for one another.

steam owns the game tree as the README lays it out; mallory is any other
user. Both act through runuser, as someone holding those accounts would."""

import ctypes
import fcntl
import grp
import json
import os
import pwd
import shutil
import signal
import subprocess
import threading
import time

from fixtures import (DEFAULT_ACSERVER, DIRECT_STARTED, DIRECT_STARTING, DIRECT_STOPPED, DIRECT_STOPPING, GAME_DIR,
                      LOCK_WAITING, holder_text, name_lock, runs_as_root, server_argv, server_dir, server_record,
                      write_game_config)
from sandbox import ZARV, SandboxTest, add_steam_user, as_steam, is_alive, steam_ids, wait_until_held

# Root's own tree for an executable, in the sandbox's /etc.
ROOT_DIR = "/etc/racing"
LINKS = "/etc/racing-links"
ROOT_ACSERVER = ROOT_DIR + "/acServer"
ROOT_SCRIPT = ROOT_DIR + "/acServer.sh"
LINK = LINKS + "/acServer"
# A user ID without an account.
NO_ACCOUNT = 4242
# The key that root's session keyring holds when it starts a server.
ROOT_KEY = "zarv-root-secret"
KEY_SPEC_SESSION_KEYRING = -3
KEYUTILS = ctypes.CDLL("libkeyutils.so.1", use_errno=True)
# How many starts meet the file swapped at their path.
SWAPPED_STARTS = 30


def with_a_key_of_roots():
    """In the process that runs zarv: a session keyring of its own, with a key
    of root's in it."""
    if KEYUTILS.keyctl_join_session_keyring(None) < 0 or \
            KEYUTILS.add_key(b"user", ROOT_KEY.encode(), b"s3cret", ctypes.c_size_t(6), KEY_SPEC_SESSION_KEYRING) < 0:
        os._exit(127)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read(path):
    """A file's text; empty while it is not there."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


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
        """The servers these tests started end with them, whatever was left:
        every process whose command line ends in a used record's arguments,
        whatever runs them."""
        for rec in self.used:
            ending = ("\0" + "\0".join(server_argv(rec)[1:]) + "\0").encode()
            for entry in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{entry}/cmdline", "rb") as f:
                        if f.read().endswith(ending):
                            os.kill(int(entry), signal.SIGKILL)
                except OSError:
                    pass

    def reset_tree(self):
        """Root's stand-ins in root's tree and in steam's directory, no links,
        and no server left running by a case before."""
        self.end_servers()
        for path in (DEFAULT_ACSERVER, ROOT_ACSERVER, ROOT_SCRIPT):
            if os.path.lexists(path):
                os.unlink(path)
        self.box.install_standin(DEFAULT_ACSERVER)
        self.box.install_standin(ROOT_ACSERVER)
        os.chmod(ROOT_DIR, 0o755)
        os.chmod(GAME_DIR, 0o755)
        shutil.rmtree(LINKS, ignore_errors=True)
        os.makedirs(LINKS, mode=0o755)

    def server_pid(self, argv, script):
        pids = self.box.wait_for_process(argv, script=script)
        self.assertEqual(len(pids), 1, pids)
        return pids[0]

    def test_whoever_can_change_a_step_of_the_way_chose_whose_rights_the_server_gets(self):
        uid, gid = steam_ids()
        write_game_config(self.record["cfg"], self.record["entry"], GAME_DIR, "practice")
        mallory = pwd.getpwnam("mallory")
        racing = grp.getgrnam("racing").gr_gid

        def owned(path, owner):
            ids = {"steam": (uid, gid), "mallory": (mallory.pw_uid, mallory.pw_gid)}.get(owner, (owner, owner))
            os.lchown(path, *ids)

        def link(path, target, owner=None):
            os.symlink(target, path)
            if owner:
                owned(path, owner)

        def script(interpreter):
            write(ROOT_SCRIPT, f"#!{interpreter}\n")
            os.chmod(ROOT_SCRIPT, 0o755)

        nothing = lambda: None
        # (label, set-up, executable, cwd and PATH of the run or None, whom the
        #  server runs as: "root", ("steam" or "mallory", the step named,
        #  working directory) or the ❌ reason; whether it is a script)
        cases = [
            ("root's file in root's tree", nothing, ROOT_ACSERVER, None, "root"),
            ("steam's file in steam's directory", lambda: owned(DEFAULT_ACSERVER, "steam"), DEFAULT_ACSERVER, None,
             ("steam", GAME_DIR, GAME_DIR)),
            ("root's file in steam's directory", nothing, DEFAULT_ACSERVER, None, ("steam", GAME_DIR, GAME_DIR)),
            ("root's link in root's directory to root's file in steam's",
             lambda: link(LINK, DEFAULT_ACSERVER), LINK, None, ("steam", GAME_DIR, LINKS)),
            ("steam's link in root's directory to root's file",
             lambda: link(LINK, ROOT_ACSERVER, "steam"), LINK, None, ("steam", LINK, LINKS)),
            ("a link to root's link in steam's directory",
             lambda: (link(f"{GAME_DIR}/next", ROOT_ACSERVER), link(LINK, f"{GAME_DIR}/next")), LINK, None,
             ("steam", GAME_DIR, LINKS)),
            ("'..' in a link's target", lambda: link(LINK, "../racing/acServer"), LINK, None, "root"),
            ("'..' back out of steam's directory", lambda: link(LINK, f"{GAME_DIR}/../../../etc/racing/acServer"),
             LINK, None, "root"),
            ("'..' into steam's directory", lambda: link(LINK, "../../home/steam/assetto_corsa/acServer"), LINK, None,
             ("steam", GAME_DIR, LINKS)),
            ("root's file that its group may write", lambda: os.chmod(ROOT_ACSERVER, 0o775), ROOT_ACSERVER, None,
             f"{ROOT_ACSERVER} は root 以外のユーザーも変更できるため、実行しません"),
            ("root's directory that others may write", lambda: os.chmod(ROOT_DIR, 0o777), ROOT_ACSERVER, None,
             f"{ROOT_DIR} は root 以外のユーザーも変更できるため、実行しません"),
            ("root's file in root's sticky directory that others may write", lambda: os.chmod(ROOT_DIR, 0o1777),
             ROOT_ACSERVER, None, "root"),
            ("mallory's file planted in root's sticky directory",
             lambda: (os.chmod(ROOT_DIR, 0o1777), owned(ROOT_ACSERVER, "mallory")), ROOT_ACSERVER, None,
             ("mallory", ROOT_ACSERVER, ROOT_DIR)),
            ("steam's directory that its group may write", lambda: os.chmod(GAME_DIR, 0o775), DEFAULT_ACSERVER, None,
             f"{GAME_DIR} は steam 以外のユーザーも変更できるため、実行しません"),
            ("mallory's file in steam's directory", lambda: owned(DEFAULT_ACSERVER, "mallory"), DEFAULT_ACSERVER,
             None, f"{DEFAULT_ACSERVER} は mallory が、{GAME_DIR} は steam が変更できるため、実行しません"),
            ("the file of a user without an account", lambda: owned(ROOT_ACSERVER, NO_ACCOUNT), ROOT_ACSERVER, None,
             f"{ROOT_ACSERVER} の所有者 (UID {NO_ACCOUNT}) にアカウントがないため、実行しません"),
            ("a relative path from root's directory", nothing, "./acServer", (ROOT_DIR, None), "root"),
            ("a relative path from steam's directory", nothing, "./acServer", (GAME_DIR, None),
             ("steam", GAME_DIR, GAME_DIR)),
            ("a name found on PATH in root's directory", nothing, "acServer", (None, f"{ROOT_DIR}:{GAME_DIR}"), "root"),
            ("a name found on PATH in steam's directory", nothing, "acServer", (None, f"{GAME_DIR}:{ROOT_DIR}"),
             ("steam", GAME_DIR, GAME_DIR)),
            ("root's script run by root's interpreter", lambda: script(ROOT_ACSERVER), ROOT_SCRIPT, None, "root"),
            ("root's script run by an interpreter in steam's directory", lambda: script(DEFAULT_ACSERVER), ROOT_SCRIPT,
             None, ("steam", GAME_DIR, ROOT_DIR)),
            ("a script whose interpreter is a relative path", lambda: script("racing/acServer"), ROOT_SCRIPT, None,
             f"{ROOT_SCRIPT} の #! 行のインタープリター racing/acServer は相対パスのため、実行しません"),
        ]
        for label, prepare, executable, surroundings, runs_as in cases:
            with self.subTest(label):
                self.reset_tree()
                prepare()
                self.use(executable)
                cwd, path = surroundings or (None, None)
                cwd = cwd or self.box.scratch
                env = self.box.env(API_TOKEN="root's", LC_TIME="C.UTF-8", TZ="Asia/Tokyo")
                if path:
                    env["PATH"] = f"{path}:{env['PATH']}"
                check = self.box.zarv("check", "practice", env=env, cwd=cwd).stdout.decode()
                result = self.box.zarv("start", "practice", env=env, cwd=cwd)
                if isinstance(runs_as, str) and runs_as != "root":
                    self.assertRun(result, 1, DIRECT_STARTING.format("practice") +
                                   f"❌ {runs_as}。手動サーバー 'practice' は起動していません。\n")
                    self.assertEqual(self.box.processes_running(server_argv(self.record)), [])
                    self.assertIn(f"❌ AC: {executable}: {runs_as}。\n", check)
                    continue
                self.assertRun(result, 0, DIRECT_STARTING.format("practice") + DIRECT_STARTED)
                self.assertNotIn("❌", check)
                is_script = executable == ROOT_SCRIPT
                argv = server_argv(self.record)
                if is_script:
                    with open(ROOT_SCRIPT) as f:
                        argv = [f.read()[2:].strip()] + argv[1:]  # the interpreter's, which gets the script
                pid = self.server_pid(argv, is_script)
                status = proc_status(pid)
                environment = proc_environ(pid)
                if runs_as == "root":
                    self.assertIn(f"⚠️ {runs_as_root(executable)}\n", check)
                    self.assertEqual(status["Uid"].split(), ["0"] * 4)
                    # Run as the caller, it has the caller's surroundings.
                    self.assertEqual(environment.get(b"API_TOKEN"), b"root's")
                    self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), cwd)
                else:
                    user, step, directory = runs_as
                    account = pwd.getpwnam(user)
                    self.assertIn(f"✅ AC: {executable} は {user} の権限で実行されます ({step} は {user} が変更できます)。\n",
                                  check)
                    self.assertEqual(status["Uid"].split(), [str(account.pw_uid)] * 4)
                    self.assertEqual(status["Gid"].split(), [str(account.pw_gid)] * 4)
                    self.assertEqual(sorted(int(g) for g in status["Groups"].split()),
                                     sorted({account.pw_gid, racing} if user == "steam" else {account.pw_gid}))
                    # Nothing of root's: the account's own variables, the
                    # system's PATH, root's language and time zone only.
                    self.assertEqual(environment, {
                        b"HOME": account.pw_dir.encode(), b"USER": user.encode(), b"LOGNAME": user.encode(),
                        b"SHELL": account.pw_shell.encode(), b"PATH": b"/usr/local/bin:/usr/bin:/bin",
                        b"LANG": b"C.UTF-8", b"LC_TIME": b"C.UTF-8", b"TZ": b"Asia/Tokyo"})
                    self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), directory)
                    self.assertIn(f"ユーザー: {user} ", self.box.zarv("status", "practice", env=env, cwd=cwd).stdout.decode())
                # A program keeps no descriptor of its own file; a script's
                # interpreter keeps the script's, which it reads.
                # Besides the sockets of the ports its cfg asks for.
                files = [fd for fd in open_fds(pid) if not os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")]
                self.assertEqual(len(files), 4 if is_script else 3)
                self.assertRun(self.box.zarv("stop", "practice", env=env, cwd=cwd), 0)
                self.assertTrue(self.box.wait_until_gone(pid))

    def test_steams_link_to_a_shell_runs_the_shell_as_steam_with_nothing_of_roots(self):
        # What steam can do to the tree the README gives it: a link to /bin/sh
        # in place of acServer, and a script in place of server_cfg.ini, which
        # `sh -c CFG -e ENTRY` runs. The script reports what it got.
        uid, gid = steam_ids()
        as_steam("ln", "-sfn", "/bin/sh", DEFAULT_ACSERVER)
        cfg_dir = os.path.dirname(self.record["cfg"])
        for directory in (f"{GAME_DIR}/servers", server_dir("practice"), cfg_dir):
            os.makedirs(directory)
            os.chown(directory, uid, gid)
        report = f"{GAME_DIR}/report"
        write(self.record["cfg"], f"""#!/bin/sh
exec >{report} 2>&1
echo "pid $$"
echo "uid $(id -u)"
echo "cwd $(pwd -P)"
cat secret 2>/dev/null || echo "no secret"
env | cut -d= -f1 | sed 's/^/variable /'
cat /proc/keys
echo end
exec sleep 600
""")
        os.chmod(self.record["cfg"], 0o755)
        os.chown(self.record["cfg"], uid, gid)
        # Root's working directory, which steam could not otherwise reach.
        private = os.path.join(self.box.scratch, "private")
        os.mkdir(private, 0o700)
        write(f"{private}/secret", "root's secret\n")
        os.chmod(f"{private}/secret", 0o644)

        check = self.box.zarv("check", "practice").stdout.decode()
        self.assertIn(f"✅ AC: {DEFAULT_ACSERVER} は steam の権限で実行されます ({GAME_DIR} は steam が変更できます)。\n",
                      check)
        secrets = {"API_TOKEN": "t0ken", "AWS_SECRET_ACCESS_KEY": "aws", "SSH_AUTH_SOCK": "/tmp/agent",
                   "LD_LIBRARY_PATH": private}
        result = subprocess.run([ZARV, "start", "practice"], capture_output=True, timeout=60, cwd=private,
                                env=self.box.env(**secrets), preexec_fn=with_a_key_of_roots)
        self.assertRun(result, 0, DIRECT_STARTING.format("practice") + DIRECT_STARTED)
        deadline = time.monotonic() + 10
        while not read(report).endswith("end\n"):
            self.assertLess(time.monotonic(), deadline, "the script reported nothing")
            time.sleep(0.05)
        lines = read(report).splitlines()
        # The script's shell, which the shell that zarv started may have forked.
        self.box.pids.append(int(lines[0].split()[1]))
        [shell] = self.box.processes_running(server_argv(self.record))
        self.assertEqual(proc_status(shell)["Uid"].split(), [str(uid)] * 4)
        self.assertEqual(lines[1:4], [f"uid {uid}", f"cwd {GAME_DIR}", "no secret"])
        variables = {line.split()[1] for line in lines if line.startswith("variable ")}
        self.assertEqual(variables & set(secrets), set())
        self.assertIn("HOME", variables)
        keys = [line.split() for line in lines if line[:8].isalnum() and " perm " in line]
        self.assertNotIn(ROOT_KEY, " ".join(" ".join(key) for key in keys))
        # Its session keyring is steam's own.
        self.assertIn((str(uid), "keyring", "_ses:"), [(key[5], key[7], key[8]) for key in keys])
        self.assertRun(self.box.zarv("stop", "practice"), 0, DIRECT_STOPPING.format("practice") + DIRECT_STOPPED)
        self.assertTrue(self.box.wait_until_gone(shell))

    def test_the_file_judged_is_the_file_that_runs(self):
        # While root starts the server, steam swaps in its own directory its
        # stand-in and mallory's program. A start judges one of them: it runs
        # steam's as steam, or refuses mallory's; mallory's never runs.
        uid, gid = steam_ids()
        mallory = pwd.getpwnam("mallory")
        ours, theirs, marker = f"{GAME_DIR}/ours", f"{GAME_DIR}/theirs", f"{GAME_DIR}/theirs-ran"
        self.box.install_standin(ours)
        os.chown(ours, uid, gid)
        write(theirs, f"#!/bin/sh\nid -u >>{marker}\nexec sleep 600\n")
        os.chmod(theirs, 0o755)
        os.chown(theirs, mallory.pw_uid, mallory.pw_gid)
        refused = (DIRECT_STARTING.format("practice") + f"❌ {DEFAULT_ACSERVER} は mallory が、{GAME_DIR} は steam が"
                   "変更できるため、実行しません。手動サーバー 'practice' は起動していません。\n")
        done = threading.Event()

        def swap():
            while not done.is_set():
                for source in (ours, theirs):
                    os.link(source, f"{GAME_DIR}/.next")
                    os.rename(f"{GAME_DIR}/.next", DEFAULT_ACSERVER)

        swapper = threading.Thread(target=swap)
        swapper.start()
        self.addCleanup(swapper.join)
        self.addCleanup(done.set)
        for _ in range(SWAPPED_STARTS):
            result = self.box.zarv("start", "practice")
            if result.returncode == 1 and result.stdout.decode() == refused:
                continue
            self.assertRun(result, 0, DIRECT_STARTING.format("practice") + DIRECT_STARTED)
            [pid] = self.box.wait_for_process(server_argv(self.record))
            self.assertEqual(os.stat(f"/proc/{pid}/exe").st_ino, os.stat(ours).st_ino)
            self.assertEqual(proc_status(pid)["Uid"].split(), [str(uid)] * 4)
            self.assertRun(self.box.zarv("stop", "practice"), 0)
            self.assertTrue(self.box.wait_until_gone(pid))
        self.assertFalse(os.path.exists(marker), "mallory's program ran")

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
