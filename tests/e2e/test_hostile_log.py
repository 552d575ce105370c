"""On a real host: what players write into a direct server's log reaches
root's terminal only escaped when `zarv logs` follows it, on the box's own
pseudo-terminal, with the log in steam's tree as the README lays it out."""

import unittest

import box
from fixtures import FOLLOWING_LOG_FILE, NOT_SYSTEMD, registered, server_log, server_record
from terminal import CTRL_C, on_terminal

NAME = "chatty"
RECORD = server_record(NAME)
LOG = server_log(NAME)

# A title, a screen clear, CSI as U+009B, a carriage return, a stray byte.
WRITTEN = r"chat:\033]0;owned\007\033[2J\302\2331m\r\377 ok\nend\n"
SHOWN = r"chat:\x1b]0;owned\x07\x1b[2J\x9b1m\x0d\xff ok" + "\nend\n"


def as_steam(*argv):
    return box.run("runuser", "-u", "steam", "--", *argv)


class HostileLogTest(unittest.TestCase):
    def test_logs_shows_control_characters_escaped_on_a_terminal(self):
        server = LOG.rsplit("/", 2)[0]
        box.run("install", "-d", "-o", "steam", "-g", "steam", server, f"{server}/logs", f"{server}/cfg")
        as_steam("touch", LOG, RECORD["cfg"], RECORD["entry"])
        result = box.add_server(NAME, RECORD["cfg"], RECORD["entry"], use_systemd=False)
        self.assertTrue(result.stdout.endswith(registered(NAME, False)), result.stdout + result.stderr)

        session = box.start_on_terminal("zarv", "logs", NAME)
        self.addCleanup(session.close)
        head = on_terminal(NOT_SYSTEMD.format(NAME) + FOLLOWING_LOG_FILE.format(LOG))
        shown = session.wait_for(head)
        as_steam("/bin/sh", "-c", f'printf "{WRITTEN}" >> "$1"', "sh", LOG)
        session.wait_for("end\r\n", after=shown)
        session.type(CTRL_C)
        status, everything = session.finish()
        self.assertEqual(status, 0, session.screen)
        followed = everything[everything.index(head.encode()) + len(head.encode()):]
        self.assertEqual(followed.removesuffix(b"^C"), on_terminal(SHOWN).encode())


if __name__ == "__main__":
    unittest.main()
