"""logs of a direct server whose log lies in steam's tree: what steam put at
the log's place is never opened by root, the file is followed and not a link
laid later, and what players wrote reaches a terminal only escaped."""

import json
import os
import stat

from fixtures import FOLLOWING_LOG_FILE, GAME_DIR, NOT_SYSTEMD, server_log, server_record
from sandbox import ZARV, SandboxTest, add_steam_user, as_steam, steam_ids
from terminal import CTRL_C, on_terminal, start

LOG = server_log("practice")
LOGS = os.path.dirname(LOG)
HEADER = NOT_SYSTEMD.format("practice")

# A log line as players can make it: a title and a clipboard write (OSC 0,
# OSC 52), a screen clear, answerback probes, CSI as the C1 character U+009B,
# a carriage return that would hide what came before, a byte that is not
# UTF-8; tab and ordinary text around them.
HOSTILE = (b"chat:\x1b]0;owned\x07\x1b]52;c;ZWNobyBoaQ==\x07\x1b[2J\x1b[21t\x1b[6n\x1bP$q m\x1b\\"
           b"\xc2\x9b31m\r\xff\x7f\tok \xe9\x88\xb4\xe9\xb9\xbf\n")
HOSTILE_ESCAPED = (rb"chat:\x1b]0;owned\x07\x1b]52;c;ZWNobyBoaQ==\x07\x1b[2J\x1b[21t\x1b[6n\x1bP$q m\x1b" + b"\\"
                   rb"\x9b31m\x0d\xff\x7f" + b"\tok \xe9\x88\xb4\xe9\xb9\xbf\n")


class HostileLog(SandboxTest):
    def setUp(self):
        super().setUp()
        add_steam_user()
        self.box.write_registry(json.dumps({"practice": server_record("practice")}))
        # The README's layout: every level of the tree is steam's.
        uid, gid = steam_ids()
        for directory in (GAME_DIR, f"{GAME_DIR}/servers", f"{GAME_DIR}/servers/practice", LOGS):
            os.makedirs(directory, exist_ok=True)
            os.chown(directory, uid, gid)
        self.secret = os.path.join(self.box.scratch, "secret")
        with open(self.secret, "w") as f:
            f.write("root's secret\n")
        os.chmod(self.secret, 0o600)

    def steam_writes(self, path, data, mode="wb"):
        as_steam("touch", path)
        with open(path, mode) as f:
            f.write(data)

    def test_what_steam_put_at_the_log_is_refused_without_being_opened(self):
        def device():
            os.mknod(LOG, stat.S_IFCHR | 0o666, os.makedev(1, 5))  # /dev/zero's numbers
            os.chown(LOG, *steam_ids())

        def root_only():
            with open(LOG, "w") as f:
                f.write("root's secret\n")
            os.chmod(LOG, 0o600)

        cases = [
            ("a link to a root-only file", lambda: as_steam("ln", "-s", self.secret, LOG),
             f"{LOG}: シンボリックリンクです"),
            ("a link to /dev/zero", lambda: as_steam("ln", "-s", "/dev/zero", LOG), f"{LOG}: シンボリックリンクです"),
            ("a FIFO", lambda: as_steam("mkfifo", LOG), f"{LOG}: 通常のファイルではありません"),
            ("a device", device, f"{LOG}: 通常のファイルではありません"),
            # Opened as steam, whose directory it is: steam can't read it.
            ("a file only root may read", root_only, f"{LOG}: アクセス権がありません"),
            ("the logs directory as a link", lambda: (as_steam("rmdir", LOGS), as_steam("ln", "-s", "/root", LOGS)),
             f"{LOGS}: root 以外のユーザーが置けるシンボリックリンクです"),
        ]
        for label, lay, what in cases:
            for options in ([], ["--no-follow"]):
                with self.subTest(label, options=options):
                    lay()
                    result = self.box.zarv("logs", "practice", *options)
                    self.assertRun(result, 1, HEADER + f"❌ ログ {what}。\n")
                    # Undo for the next case.
                    if os.path.islink(LOGS):
                        os.unlink(LOGS)
                        as_steam("mkdir", LOGS)
                    else:
                        os.unlink(LOG)

    def test_through_a_pipe_the_bytes_pass_unchanged(self):
        self.steam_writes(LOG, b"first\n" + HOSTILE)
        result = self.box.zarv("logs", "practice", "--no-follow")
        self.assertRun(result, 0, None)
        self.assertEqual(result.stdout, (HEADER + FOLLOWING_LOG_FILE.format(LOG)).encode() + b"first\n" + HOSTILE)

    def follow_on_terminal(self):
        run = start([ZARV, "logs", "practice"], self.box.env(), self.box.scratch)
        self.addCleanup(run.close)
        return run

    def test_on_a_terminal_control_characters_are_shown_escaped(self):
        self.steam_writes(LOG, b"first\n")
        run = self.follow_on_terminal()
        run.wait_for("first")
        # Written while it is followed, and split inside a character and an
        # escape, as a server writes a line in pieces.
        for piece in (HOSTILE[:5], HOSTILE[5:40], HOSTILE[40:-9], HOSTILE[-9:-7], HOSTILE[-7:], b"end\n"):
            with open(LOG, "ab") as f:
                f.write(piece)
        run.wait_for("end")
        run.type(CTRL_C)
        status, shown = run.finish()
        self.assertEqual(status, 0, shown)
        # The terminal echoes the Ctrl+C itself.
        self.assertEqual(shown.removesuffix(b"^C"), on_terminal(HEADER + FOLLOWING_LOG_FILE.format(LOG) + "first\n").encode()
                         + on_terminal(HOSTILE_ESCAPED.decode() + "end\n").encode())

    def test_the_opened_file_is_followed_not_a_link_laid_at_its_name(self):
        self.steam_writes(LOG, b"before\n")
        run = self.follow_on_terminal()
        run.wait_for("before")
        as_steam("mv", LOG, LOG + ".old")
        as_steam("ln", "-s", self.secret, LOG)
        with open(LOG + ".old", "a") as f:
            f.write("after\n")
        run.wait_for("after")
        run.type(CTRL_C)
        status, shown = run.finish()
        self.assertEqual(status, 0, shown)
        self.assertNotIn(b"secret", shown)
