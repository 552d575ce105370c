"""The add dialogue typed on a real terminal: line editing and path completion.

zarv runs on a fresh pseudo-terminal whose modes the test watches, so that
it can see when the line editor has put the terminal into its editing mode
and type only then, as a person would after the prompt has appeared.
"""

import json
import os
import re
import signal
import subprocess

from fixtures import BANNER, CONFIG_FILE, PROMPTS, TEMPLATE, TEMPLATE_CREATED, registered, server_dir, server_record
from sandbox import ZARV, SandboxTest
from terminal import (BACKSPACE, CTRL_C, CTRL_D, END, ENTER, HOME, LEFT, RIGHT, TAB, UP, on_terminal,
                      start)

SERVER = "大阪 1"  # whose directory the paths are completed through
LIBEDIT = "libedit.so.2"


def answer(run, prompt, *keys):
    """Waits for the prompt and the line editor's mode, then types the keys."""
    run.wait_for(prompt)
    run.wait_for_editing_mode()
    run.type(*keys)


class LineEditing(SandboxTest):
    def setUp(self):
        super().setUp()
        self.home = "/home/admin"
        os.makedirs(self.home)
        rec = server_record(SERVER)
        os.makedirs(os.path.dirname(rec["cfg"]))
        for path in (rec["cfg"], rec["entry"]):
            open(path, "w").close()
        # The only entries of the working directory: a name or y/N answer
        # that Tab completed would turn into one of them.
        os.mkdir(os.path.join(self.box.scratch, "大阪サーバー-dir"))
        open(os.path.join(self.box.scratch, "yak"), "w").close()

    def add_on_terminal(self, output_on_terminal=True, **env):
        """`zarv add` on a new terminal of 80 columns."""
        run = start([ZARV, "add"], self.box.env(TERM="xterm", HOME=self.home, **env), self.box.scratch,
                    output_on_terminal)
        self.addCleanup(run.close)
        return run

    def type_dialogue(self, run):
        # Name: a typo two characters back is fixed, a trailing X rubbed out;
        # Tab adds a tab character, trimmed away, and completes nothing.
        answer(run, PROMPTS[0], "大坂サーバー", LEFT * 4, BACKSPACE, "阪", END, "X", BACKSPACE, TAB, ENTER)
        # cfg: completed through a directory with a space in its name.
        answer(run, PROMPTS[1], "/home/steam/assetto_corsa/servers/大", TAB, "c", TAB, "s", TAB, ENTER)
        # entry: typed with cursor movements, then completed at the end.
        answer(run, PROMPTS[2], "cfg/entry", HOME, server_dir(SERVER), "/", UP, END, TAB, ENTER)
        # acServer: completion where nothing matches leaves the answer alone.
        answer(run, PROMPTS[3], "/opt/nothing-here", TAB, LEFT, RIGHT, ENTER)
        # y/N: Tab must not complete "y" to the file "yak".
        answer(run, PROMPTS[4], "y", TAB, ENTER)

    def assertRegistered(self):
        with open(CONFIG_FILE, "rb") as f:
            self.assertEqual(json.loads(f.read()),
                             {"大阪サーバー": server_record(SERVER, "/opt/nothing-here", use_systemd=True)})

    def test_dialogue_is_edited_and_completed_on_a_terminal(self):
        # Japanese text is edited by whole characters whatever the locale says.
        for label, env in [("UTF-8 locale", {"LANG": "C.UTF-8"}), ("C locale", {"LANG": "C"}),
                           ("no locale", {"LANG": ""})]:
            with self.subTest(label):
                for path in (CONFIG_FILE, TEMPLATE):
                    if os.path.exists(path):
                        os.remove(path)
                run = self.add_on_terminal(**env)
                self.type_dialogue(run)
                status, shown = run.finish()
                self.assertEqual(status, 0, shown)
                self.assertRegistered()
                # The banner and the first prompt come exactly as written;
                # each prompt is shown once; the result lines end the output.
                self.assertTrue(shown.startswith(on_terminal(BANNER + PROMPTS[0]).encode()), shown)
                for prompt in PROMPTS:
                    self.assertEqual(shown.count(prompt.encode()), 1, (prompt, shown))
                # A name systemd can't take: only the reload that loads the new template.
                self.assertTrue(shown.endswith(on_terminal(TEMPLATE_CREATED + registered("大阪サーバー", True)).encode()),
                                shown)
                self.assertEqual(os.listdir(self.home), [], "no history or other file is written")

    def test_end_of_input_at_any_prompt_stores_nothing(self):
        for asked in range(len(PROMPTS)):
            with self.subTest(prompt=PROMPTS[asked]):
                run = self.add_on_terminal()
                for prompt in PROMPTS[:asked]:
                    answer(run, prompt, "y", ENTER)
                answer(run, PROMPTS[asked], CTRL_D)
                status, shown = run.finish()
                self.assertEqual(status, 1, shown)
                # The diagnostic on a line of its own, right after the prompt's
                # (where the terminal may have echoed ^D).
                last_lines = shown.split(b"\r\n")[-3:]
                self.assertEqual(last_lines[1:], [b"zarv: error: end of input while waiting for an answer", b""],
                                 shown)
                self.assertTrue(last_lines[0].startswith(PROMPTS[asked].encode()), shown)
                self.assertFalse(os.path.exists(CONFIG_FILE))
                self.assertEqual(self.box.stub_calls(), [])

    def test_interrupt_at_a_prompt_ends_at_once_and_restores_the_terminal(self):
        run = self.add_on_terminal()
        answer(run, PROMPTS[0], "alpha", ENTER)
        answer(run, PROMPTS[1], "/half/typed", CTRL_C)
        status, shown = run.finish()
        self.assertEqual(status, -signal.SIGINT, shown)
        self.assertEqual(run.modes(), run.initial_modes)
        self.assertFalse(os.path.exists(CONFIG_FILE))
        self.assertEqual(self.box.stub_calls(), [])

    def test_output_that_is_not_a_terminal_gets_the_plain_dialogue(self):
        # Typed on a terminal but written to a pipe: the line is read as the
        # terminal delivers it, and the pipe gets exactly the dialogue's bytes.
        run = self.add_on_terminal(output_on_terminal=False)
        for prompt, typed in zip(PROMPTS, ["beta", "c" + TAB, "e", "", "n"]):
            run.wait_for(prompt)
            self.assertFalse(run.editing())
            run.type(typed + "\n")
        status, shown = run.finish()
        self.assertEqual(status, 0, shown)
        self.assertEqual(shown.decode(), BANNER + "".join(PROMPTS) + registered("beta", False))
        with open(CONFIG_FILE, "rb") as f:
            self.assertEqual(json.loads(f.read())["beta"]["cfg"], "c")

    def test_only_an_edited_dialogue_loads_the_line_editor(self):
        log = os.path.join(self.box.scratch, "ld-piped")
        result = self.box.zarv("add", input="p\nc\ne\n\nn\n",
                               env=self.box.env(LD_DEBUG="files", LD_DEBUG_OUTPUT=log))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(LIBEDIT, libraries_loaded(log))

        log = os.path.join(self.box.scratch, "ld-terminal")
        run = self.add_on_terminal(LD_DEBUG="files", LD_DEBUG_OUTPUT=log)
        for prompt in PROMPTS:
            answer(run, prompt, "n", ENTER)
        status, shown = run.finish()
        self.assertEqual(status, 0, shown)
        self.assertIn(LIBEDIT, libraries_loaded(log))

    def test_without_the_line_editor_a_terminal_gets_the_plain_dialogue(self):
        # The library made unloadable inside this test's mount namespace: an
        # empty file over it, as after a broken or partial removal.
        empty = os.path.join(self.box.scratch, "empty")
        open(empty, "w").close()
        library = loaded_library_path(LIBEDIT)
        subprocess.run(["mount", "--bind", empty, library], check=True)
        self.addCleanup(subprocess.run, ["umount", library], check=True)

        run = self.add_on_terminal()
        for prompt, typed in zip(PROMPTS, ["gamma", "c", "e", "", "n"]):
            run.wait_for(prompt)
            self.assertFalse(run.editing())
            run.type(typed, "\n")
        status, shown = run.finish()
        self.assertEqual(status, 0, shown)
        self.assertTrue(shown.endswith(on_terminal(registered("gamma", False)).encode()), shown)
        with open(CONFIG_FILE, "rb") as f:
            self.assertEqual(json.loads(f.read())["gamma"]["cfg"], "c")


def loaded_library_path(soname):
    """Where the dynamic loader finds a library by its soname, as a real file."""
    listing = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, check=True).stdout.decode()
    for line in listing.splitlines():
        if line.split()[:1] == [soname]:
            return os.path.realpath(line.rsplit("=> ", 1)[1])
    raise AssertionError(f"{soname} not in the loader's cache:\n{listing}")


def libraries_loaded(log_prefix):
    """The files the dynamic loader opened, from its LD_DEBUG=files log."""
    directory, prefix = os.path.split(log_prefix)
    found = []
    for name in os.listdir(directory):
        if name.startswith(prefix + "."):
            with open(os.path.join(directory, name), errors="replace") as f:
                found += re.findall(r"file=(\S+)", f.read())
    return found


class CompletionOfHostileNames(SandboxTest):
    """File names in a tree another user controls reach the terminal escaped
    when Tab lists them."""

    def test_listed_names_show_their_control_characters_escaped(self):
        directory = os.path.join(self.box.scratch, "tree")
        os.mkdir(directory)
        names = ["cfg\x1b]0;owned\x07.ini", "cfg\x1b[2J\r\x9b1m.ini"]
        for name in names:
            open(os.path.join(directory, name), "w").close()
        run = start([ZARV, "add"], self.box.env(TERM="xterm", HOME=self.box.scratch), self.box.scratch)
        self.addCleanup(run.close)
        answer(run, PROMPTS[0], "x", ENTER)
        answer(run, PROMPTS[1], directory + "/c", TAB, TAB)
        run.wait_for("ini")
        run.wait_for("ini")
        # The list: the lines between the edited line and its fresh copy
        # (the edited line itself the editor shows with ^[ for ESC).
        after_prompt = run.shown[run.shown.index(PROMPTS[1].encode()):]
        listed = after_prompt.split(b"\r\n")[1:3]
        self.assertEqual(sorted(line.rstrip(b" ") for line in listed),
                         [directory.encode() + rb"/cfg\x1b[2J\x0d\x9b1m.ini",
                          directory.encode() + rb"/cfg\x1b]0;owned\x07.ini"])
