"""Bash completion of zarv, as installed, with a stand-in zarv on PATH.

The stand-in prints a listing in zarv's `list` format, and for any other
command prints the arguments it received, so that a line completed on an
interactive bash shows exactly which words the command got. Every case runs
in a UTF-8 locale and in the C and POSIX locales, where bash's own quoting
of non-ASCII text differs, in a directory that holds directories named like
some of the servers.
"""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from build_tree import install_into
from terminal import ENTER, start

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
PROMPT = "READY> "
NAMES = ["alpha", "my server", "サーバー 1", "jp 東京 1", "x*", "cost$5", "it's"]
SUBCOMMANDS = ["add", "list", "status", "start", "stop", "logs", "remove", "restart", "check", "enable", "disable",
               "alert", "schedule"]
# Directories of the completing shell's working directory: a name completed
# as a file name would get a / after it.
DIRECTORIES = ["alpha", "my server", "practice"]
LOCALES = {"C.UTF-8": {"LC_ALL": "C.UTF-8"}, "C": {"LC_ALL": "C"}, "POSIX": {"LC_ALL": "POSIX"}}
STAND_IN = r"""#!/bin/sh
# Stand-in for zarv: `list` prints the registered servers in zarv's format
# (or fails when ZARV_FAKE_LIST_FAILS is set); anything else shows its arguments.
if [ "$1" = list ]; then
  if [ -n "${ZARV_FAKE_LIST_FAILS:-}" ]; then echo "zarv: error: broken registry" >&2; exit 1; fi
  printf '登録済みサーバー一覧:\n\n'
  for name in %s; do
    printf ' - %%s\n    CFG: /c/%%s\n    ENTRY: e\n    AC: a\n    systemd管理: いいえ\n\n' "$name" "$name"
  done
  exit 0
fi
printf 'ARGS'; for arg in "$@"; do printf '<%%s>' "$arg"; done; printf '\n'
""" % " ".join(shlex.quote(name).replace("%", "%%") for name in NAMES)


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zarv-completion-")
        prefix = os.path.join(cls.work, "usr")
        install_into(prefix)
        cls.script = os.path.join(prefix, "share/bash-completion/completions/zarv")
        bin_dir = os.path.join(cls.work, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "zarv"), "w") as f:
            f.write(STAND_IN)
        cls.cwd = os.path.join(cls.work, "servers")
        for name in DIRECTORIES:
            os.makedirs(os.path.join(cls.cwd, name, "cfg"))
        with open(os.path.join(cls.cwd, "alpha", "cfg", "server_cfg.ini"), "w"):
            pass
        os.chmod(os.path.join(bin_dir, "zarv"), 0o755)
        # bash-completion finds completions under each directory of
        # XDG_DATA_DIRS, so the installed file is found as a user's shell would.
        cls.env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": cls.work, "LANG": "C.UTF-8",
                   "TERM": "xterm", "XDG_DATA_DIRS": os.path.join(prefix, "share"), "PS1": PROMPT}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def complete(self, words, **env):
        """Calls the completion function for `words` (the last is being typed)."""
        script = f"""
            . {BASH_COMPLETION}
            . {self.script}
            COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
            COMP_LINE="$*"; COMP_POINT=${{#COMP_LINE}}
            _zarv zarv "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
            printf '%s\\0' "${{COMPREPLY[@]}}"
        """
        result = subprocess.run(["bash", "-c", script, "bash", *words], capture_output=True,
                                env={**self.env, **env}, cwd=self.cwd, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        return sorted(filter(None, result.stdout.decode().split("\0")))

    def test_completion_function_offers_subcommands_options_and_names(self):
        # What replaces the word being typed: a name quoted for the shell, or,
        # within a quote left open, the rest of the name (readline closes it).
        cases = [
            (["zarv", ""], sorted(SUBCOMMANDS)),
            (["zarv", "st"], ["start", "status", "stop"]),
            (["zarv", "re"], ["remove", "restart"]),
            (["zarv", "-"], ["--help", "--version", "-h"]),
            (["zarv", "stop", "-"], ["--help", "-h"]),
            (["zarv", "status", "--"], ["--all", "--help", "--json", "--output", "--prometheus"]),
            (["zarv", "check", "--j"], ["--json"]),
            (["zarv", "logs", "--"], ["--help", "--lines", "--no-follow"]),
            (["zarv", "add", "--"], ["--acserver", "--cfg", "--dry-run", "--entry", "--help", "--json", "--name",
                                     "--systemd"]),
            (["zarv", "remove", "--"], ["--help", "--yes"]),
            (["zarv", "enable", "-"], ["--help", "-h"]),
            (["zarv", "alert", "--"], ["--help", "--test"]),
            (["zarv", "alert", "alpha", "--"], ["--help"]),
            (["zarv", "logs", "-n", ""], []),
            (["zarv", "logs", "-n", "5", "my"], ["'my server'"]),
            (["zarv", "logs", "--no-follow", "my"], ["'my server'"]),
            (["zarv", "status", "--output", "f", "my"], ["'my server'"]),  # a file is no name
            (["zarv", "logs", "my server", "-n", "5", ""], []),
            (["zarv", "start", ""], sorted(["alpha", "'my server'", "'サーバー 1'", "'jp 東京 1'", "'x*'", "'cost$5'",
                                            "'it'\\''s'"])),
            (["zarv", "enable", "al"], ["alpha"]),
            (["zarv", "disable", "my"], ["'my server'"]),
            (["zarv", "alert", "al"], ["alpha"]),
            (["zarv", "alert", "--test", "al"], []),
            (["zarv", "remove", "--yes", "al"], ["alpha"]),
            (["zarv", "pr"], []),
            (["zarv", "start", "pr"], []),
            (["zarv", "logs", "my"], ["'my server'"]),
            (["zarv", "stop", "my\\ s"], ["'my server'"]),
            (["zarv", "stop", "'my s"], ["my server"]),
            (["zarv", "restart", '"my s'], ["my server"]),
            (["zarv", "remove", "'my'\\ \"se"], ["server"]),
            (["zarv", "start", '"co'], ["cost\\$5"]),
            (["zarv", "start", "'it"], ["it'\\''s"]),
            (["zarv", "logs", "サ"], ["'サーバー 1'"]),
            (["zarv", "check", "サーバー\\ "], ["'サーバー 1'"]),
            (["zarv", "status", "'jp 東"], ["jp 東京 1"]),
            (["zarv", "remove", "jp"], ["'jp 東京 1'"]),
            (["zarv", "start", "co"], ["'cost$5'"]),
            (["zarv", "stop", "x\\*"], ["'x*'"]),
            # Typed text is matched literally: no pattern, no expansion.
            (["zarv", "stop", "\\*"], []),
            (["zarv", "stop", "?lpha"], []),
            (["zarv", "stop", "$(echo ran >&2)"], []),
            (["zarv", "stop", "nothing"], []),
            (["zarv", "add", ""], []),
            (["zarv", "add", "--name", "al"], ["alpha"]),
            (["zarv", "add", "--name", "x", "--cfg", "al"], ["alpha"]),
            (["zarv", "add", "--name", "x", "--cfg", "alpha/cfg/"], ["alpha/cfg/server_cfg.ini"]),
            (["zarv", "add", "--name", "x", "--systemd", ""], []),
            (["zarv", "list", ""], []),
            (["zarv", "start", "alpha", ""], []),
            (["zarv", "sc"], ["schedule"]),
            (["zarv", "schedule", "--"], ["--clear", "--help", "--json", "--run"]),
            (["zarv", "schedule", "my"], ["'my server'"]),
            (["zarv", "schedule", "--run", "--", "al"], ["alpha"]),
            (["zarv", "schedule", "alpha", ""], ["restart", "start", "stop"]),
            (["zarv", "schedule", "'my server'", "st"], ["start", "stop"]),
            (["zarv", "schedule", "--clear", "alpha", "re"], ["restart"]),
            (["zarv", "schedule", "alpha", "restart", ""], []),
            (["zarv", "schedule", "alpha", "restart", "05:00", ""], []),
        ]
        for locale, env in LOCALES.items():
            for words, expected in cases:
                with self.subTest(locale=locale, words=words):
                    self.assertEqual(self.complete(words, **env), expected)

    def test_no_names_when_listing_fails(self):
        for locale, env in LOCALES.items():
            with self.subTest(locale=locale):
                self.assertEqual(self.complete(["zarv", "stop", ""], ZARV_FAKE_LIST_FAILS="1", **env), [])

    def test_completed_names_reach_zarv_as_one_word(self):
        cases = [
            ("zarv star\tal\t", ["start", "alpha"]),
            ("zarv enable al\t", ["enable", "alpha"]),
            ("zarv disable my\t", ["disable", "my server"]),
            ("zarv start 'my\t", ["start", "my server"]),
            ("zarv remove --yes \"co\t", ["remove", "--yes", "cost$5"]),
            ("zarv status it\t", ["status", "it's"]),
            ("zarv logs 'my'\\ \"se\t", ["logs", "my server"]),
            ("zarv add --name x --cfg alpha/cfg/\t", ["add", "--name", "x", "--cfg", "alpha/cfg/server_cfg.ini"]),
            ("zarv stop my\t", ["stop", "my server"]),
            ('zarv logs "my s\t', ["logs", "my server"]),
            ("zarv restart jp\t", ["restart", "jp 東京 1"]),
            ("zarv stop x\t", ["stop", "x*"]),
            ("zarv add al\t", ["add", "al"]),
            ("zarv schedule my\t res\t '05:00'", ["schedule", "my server", "restart", "05:00"]),
        ]
        # Typed Japanese only in UTF-8: outside it, readline takes the bytes
        # of a typed non-ASCII character for Meta keys.
        typed_japanese = [("zarv stop サ\t", ["stop", "サーバー 1"]),
                          ("zarv status 'jp 東\t", ["status", "jp 東京 1"])]
        for locale, env in LOCALES.items():
            # An interactive bash on a terminal, with bash-completion loaded.
            shell = start(["/bin/bash", "--norc", "--noprofile", "-i"], {**self.env, **env}, cwd=self.cwd)
            self.addCleanup(shell.close)
            shell.wait_for(PROMPT)
            run_line(shell, f". {BASH_COMPLETION}")
            for typed, expected in cases + (typed_japanese if locale == "C.UTF-8" else []):
                with self.subTest(locale=locale, typed=typed):
                    shown = run_line(shell, typed)
                    received = re.search(r"ARGS((?:<[^>]*>)*)\r\n", shown)
                    self.assertIsNotNone(received, shown)
                    self.assertEqual(re.findall(r"<([^>]*)>", received.group(1)), expected, shown)


def run_line(shell, typed):
    """Types a line into the shell; returns what it showed up to its next prompt."""
    begin = shell.seen
    shell.type(typed, ENTER)
    shell.wait_for(PROMPT)
    return shell.shown[begin:shell.seen].decode(errors="replace")
