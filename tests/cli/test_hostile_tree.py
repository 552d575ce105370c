"""What the steam account can lay in its own tree never makes root write,
create or block where steam could not: a direct server's log opened through
links, FIFOs and directories that steam controls."""

import json
import os
import stat

from fixtures import DEFAULT_ACSERVER, GAME_DIR, server_argv, server_log, server_record
from sandbox import SandboxTest, add_steam_user, as_steam, steam_ids

PASSWD = "/etc/passwd"
CRON = "/etc/cron.d"
LOG = server_log("practice")
LOGS = os.path.dirname(LOG)


def refused(what):
    return (f"🚀 手動サーバー 'practice' を起動中...\n"
            f"❌ ログ {what}。手動サーバー 'practice' は起動していません。\n")


class DirectServerLog(SandboxTest):
    def setUp(self):
        super().setUp()
        add_steam_user()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.record = server_record("practice")
        self.box.write_registry(json.dumps({"practice": self.record}))
        # The layout the README gives: every level of the tree is steam's,
        # the executable too.
        uid, gid = steam_ids()
        for directory in (GAME_DIR, f"{GAME_DIR}/servers", f"{GAME_DIR}/servers/practice", LOGS):
            os.makedirs(directory, exist_ok=True)
            os.chown(directory, uid, gid)
        os.chown(DEFAULT_ACSERVER, uid, gid)
        os.makedirs(CRON, exist_ok=True)

    def assert_nothing_started(self):
        self.assertEqual(self.box.processes_running(server_argv(self.record)), [])

    def test_what_steam_laid_in_the_way_is_refused(self):
        with open(PASSWD, "rb") as f:
            passwd = f.read()
        cases = [
            ("a link to /etc/passwd as the log", lambda: as_steam("ln", "-s", PASSWD, LOG),
             f"{LOG}: シンボリックリンクです"),
            ("a dangling link into /etc/cron.d", lambda: as_steam("ln", "-s", f"{CRON}/evil", LOG),
             f"{LOG}: シンボリックリンクです"),
            ("logs as a link to /etc/cron.d", lambda: (as_steam("rmdir", LOGS), as_steam("ln", "-s", CRON, LOGS)),
             f"{LOGS}: root 以外のユーザーが置けるシンボリックリンクです"),
            ("a FIFO as the log", lambda: as_steam("mkfifo", LOG), f"{LOG}: 通常のファイルではありません"),
            ("a directory as the log", lambda: as_steam("mkdir", LOG), f"{LOG}: 通常のファイルではありません"),
        ]
        for label, lay, what in cases:
            with self.subTest(label):
                lay()
                result = self.box.zarv("start", "practice")
                self.assertRun(result, 1, refused(what))
                self.assert_nothing_started()
                with open(PASSWD, "rb") as f:
                    self.assertEqual(f.read(), passwd)
                self.assertEqual(sorted(os.listdir(CRON)), sorted(set(os.listdir(CRON)) - {"evil", "server.log"}))
                # Undo for the next case: the logs directory as it was.
                if os.path.islink(LOGS):
                    os.unlink(LOGS)
                    as_steam("mkdir", LOGS)
                elif os.path.isdir(LOG) and not os.path.islink(LOG):
                    os.rmdir(LOG)
                elif os.path.lexists(LOG):
                    os.unlink(LOG)

    def test_a_log_created_for_steam_belongs_to_steam(self):
        result = self.box.zarv("start", "practice")
        self.assertRun(result, 0)
        [pid] = self.box.wait_for_process(server_argv(self.record))
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/1"), LOG)
        info = os.lstat(LOG)
        self.assertTrue(stat.S_ISREG(info.st_mode))
        self.assertEqual((info.st_uid, info.st_gid), steam_ids())

    def test_a_root_only_log_in_steams_directory_is_not_written_with_roots_rights(self):
        with open(LOG, "w") as f:
            f.write("root's\n")
        os.chmod(LOG, 0o600)
        result = self.box.zarv("start", "practice")
        self.assertRun(result, 1, refused(f"{LOG}: アクセス権がありません"))
        self.assert_nothing_started()

    def test_a_name_that_is_not_one_path_component_discards_output(self):
        record = server_record("practice")
        self.box.write_registry(json.dumps({"../practice": record}))
        self.assertRun(self.box.zarv("start", "../practice"), 0)
        [pid] = self.box.wait_for_process(server_argv(record))
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/1"), "/dev/null")
