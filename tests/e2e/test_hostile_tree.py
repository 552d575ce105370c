"""On a real host: what the steam account lays in its own tree never makes
root's zarv write outside it. Steam links a direct server's log to
/etc/passwd; `zarv start` refuses, and /etc/passwd stays byte for byte."""

import unittest

import box
from fixtures import registered, server_argv, server_log, server_record

NAME = "linked"
RECORD = server_record(NAME)
LOG = server_log(NAME)


def as_steam(*argv):
    return box.run("runuser", "-u", "steam", "--", *argv)


class LinkedLogTest(unittest.TestCase):
    def test_a_log_linked_to_etc_passwd_leaves_it_untouched(self):
        server = LOG.rsplit("/", 2)[0]
        box.run("install", "-d", "-o", "steam", "-g", "steam", server, f"{server}/logs", f"{server}/cfg")
        as_steam("/bin/sh", "-c", 'printf "[SERVER]\\nNAME=x\\n" > "$1"', "sh", RECORD["cfg"])
        as_steam("touch", RECORD["entry"])
        result = box.add_server(NAME, RECORD["cfg"], RECORD["entry"], use_systemd=False)
        self.assertTrue(result.stdout.endswith(registered(NAME, False)), result.stdout + result.stderr)
        self.addCleanup(box.zarv, "stop", NAME)
        before = box.run("sha256sum", "/etc/passwd").stdout
        as_steam("ln", "-s", "/etc/passwd", LOG)

        result = box.zarv("start", NAME)

        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"❌ ログ {LOG}: シンボリックリンクです。", result.stdout)
        self.assertEqual(box.pids_running(server_argv(RECORD)), [])
        self.assertEqual(box.run("sha256sum", "/etc/passwd").stdout, before)


if __name__ == "__main__":
    unittest.main()
