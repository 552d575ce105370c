"""On a real host, with the real steam account: what steam lays where its
server's executable goes runs with steam's rights and nothing of root's.
steam puts a link to /bin/sh in place of acServer and a script in place of
server_cfg.ini, which `sh -c CFG -e ENTRY` runs; root starts the server from
a shell with secrets in its environment, in its own 0700 home, with a key in
its session keyring. The script reports what it got."""

import unittest

import box
from fixtures import add_answers, registered

NAME = "shell"
TREE = "/home/steam/shell"
EXECUTABLE = f"{TREE}/acServer"
CFG = f"{TREE}/server_cfg.ini"
ENTRY = f"{TREE}/entry_list.ini"
REPORT = f"{TREE}/report"
SECRET = "/root/zarv-e2e-secret"
ROOT_KEY = "zarv-root-secret"
SECRET_VARIABLES = {"API_TOKEN": "t0ken", "AWS_SECRET_ACCESS_KEY": "aws", "SSH_AUTH_SOCK": "/tmp/agent",
                    "LD_LIBRARY_PATH": "/root"}

SCRIPT = f"""#!/bin/sh
exec >{REPORT} 2>&1
echo "pid $$"
echo "uid $(id -u)"
echo "cwd $(pwd -P)"
cat {SECRET.rsplit('/', 1)[1]} 2>/dev/null || echo "no secret"
env | cut -d= -f1 | sed 's/^/variable /'
cat /proc/keys
echo end
exec sleep 600
"""

# Root's shell as the issue found it: secrets in the environment, /root as
# working directory, a key in its session keyring; then `zarv start`.
ROOTS_SHELL = f"""
import ctypes, os, sys
keys = ctypes.CDLL("libkeyutils.so.1")
if keys.keyctl_join_session_keyring(None) < 0 or \\
        keys.add_key(b"user", b"{ROOT_KEY}", b"s3cret", ctypes.c_size_t(6), -3) < 0:
    sys.exit("no key in root's session keyring")
os.chdir("/root")
os.execvpe("zarv", ["zarv", "start", "{NAME}"], dict(os.environ, **{SECRET_VARIABLES!r}))
"""


def as_steam(*argv, input=""):
    return box.run("runuser", "-u", "steam", "--", *argv, input=input)


class ShellLinkTest(unittest.TestCase):
    def test_steams_link_to_a_shell_runs_it_as_steam_with_nothing_of_roots(self):
        as_steam("mkdir", "-p", TREE)
        as_steam("ln", "-sfn", "/bin/sh", EXECUTABLE)
        as_steam("/bin/sh", "-c", 'cat >"$1" && chmod 755 "$1"', "sh", CFG, input=SCRIPT)
        as_steam("touch", ENTRY)
        box.write_file(SECRET, "root's secret\n")
        box.run("chmod", "0644", SECRET)
        self.addCleanup(box.run, "rm", "-rf", TREE, SECRET)
        result = box.zarv("add", input=add_answers(NAME, CFG, ENTRY, EXECUTABLE, "n"))
        self.assertTrue(result.stdout.endswith(registered(NAME, False)), result.stdout + result.stderr)
        self.addCleanup(box.zarv, "remove", NAME, input="y\n")

        check = box.zarv("check", NAME)
        self.assertIn(f"✅ AC: {EXECUTABLE} は steam の権限で実行されます (/home/steam は steam が変更できます)。\n",
                      check.stdout)
        started = box.run(box.BOX_PYTHON, "-c", ROOTS_SHELL, check=False)
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
        self.addCleanup(box.zarv, "stop", NAME)
        box.wait_until(lambda: box.path_exists(REPORT) and box.read_file(REPORT).endswith("end\n"),
                       "the script has reported")
        lines = box.read_file(REPORT).splitlines()
        # The script's shell, which the shell zarv started may have forked.
        self.addCleanup(box.run, "kill", lines[0].split()[1], check=False)
        steam = box.run("id", "-u", "steam").stdout.strip()
        self.assertEqual(lines[1:4], [f"uid {steam}", f"cwd {TREE}", "no secret"])
        variables = {line.split()[1] for line in lines if line.startswith("variable ")}
        self.assertEqual(variables & set(SECRET_VARIABLES), set())
        keys = [line.split() for line in lines if " perm " in line]
        self.assertNotIn(ROOT_KEY, " ".join(" ".join(key) for key in keys))
        self.assertIn((steam, "keyring", "_ses:"), [(key[5], key[7], key[8]) for key in keys])
        [server] = box.pids_running([EXECUTABLE, "-c", CFG, "-e", ENTRY])
        self.assertEqual(box.process_user(server), "steam")

        stopped = box.zarv("stop", NAME)
        self.assertEqual(stopped.returncode, 0, stopped.stdout + stopped.stderr)
        box.wait_until(lambda: not box.pids_running([EXECUTABLE, "-c", CFG, "-e", ENTRY]), "the server has ended")


if __name__ == "__main__":
    unittest.main()
