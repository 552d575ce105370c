"""The add dialogue typed on a real terminal: line editing and path completion.

zarv runs on a fresh pseudo-terminal whose slave side the test keeps open, so
that it can see when the line editor has put the terminal into its editing
mode and type only then, as a person would after the prompt has appeared.
"""

import fcntl
import json
import os
import re
import select
import signal
import struct
import subprocess
import termios
import time

from sandbox import CONFIG_FILE, ZARV, SandboxTest
from test_add import BANNER, PROMPTS

ENTER = "\r"
LEFT = "\x1b[D"
RIGHT = "\x1b[C"
UP = "\x1b[A"
HOME = "\x01"  # Ctrl+A
END = "\x05"  # Ctrl+E
BACKSPACE = "\x7f"
TAB = "\t"
CTRL_C = "\x03"
CTRL_D = "\x04"
LIBEDIT = "libedit.so.2"

SERVER_DIR = "/home/steam/assetto_corsa/servers/大阪 1"
RELOADED_AND_REGISTERED = ("⚙️ systemd をリロードしました。\n\n✅ サーバー '大阪サーバー' を登録しました。\n"
                           "   → systemd 管理: 有効\n\n")


def on_terminal(text):
    """What a text written by the tool looks like on the terminal (LF shown as CR LF)."""
    return text.replace("\n", "\r\n").encode()


class TerminalRun:
    """`zarv add` on a new pseudo-terminal of 80 columns."""

    def __init__(self, env, cwd, output_on_terminal=True):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.initial_modes = termios.tcgetattr(self.slave)
        if not output_on_terminal:
            self.pipe_read, pipe_write = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.setsid()
                signal.signal(signal.SIGINT, signal.SIG_DFL)  # as for a person at a terminal
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                os.dup2(self.slave, 0)
                os.dup2(self.slave if output_on_terminal else pipe_write, 1)
                os.dup2(self.slave, 2)
                os.chdir(cwd)
                os.execve(ZARV, [ZARV, "add"], env)
            finally:
                os._exit(127)
        if not output_on_terminal:
            os.close(pipe_write)
        self.output = self.master if output_on_terminal else self.pipe_read
        self.shown = b""
        self.seen = 0  # how much of `shown` earlier waits have matched
        self.status = None

    def read_some(self, timeout):
        ready, _, _ = select.select([self.output], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.output, 4096)
        except OSError:
            chunk = b""
        self.shown += chunk
        return bool(chunk)

    def wait_for(self, text, timeout=60.0):
        """Reads until `text` appears after what earlier waits matched."""
        wanted = text.encode()
        deadline = time.monotonic() + timeout
        while wanted not in self.shown[self.seen:]:
            if time.monotonic() > deadline or self.exited():
                raise AssertionError(f"{text!r} never appeared; shown: {self.shown!r}")
            self.read_some(0.05)
        self.seen = self.shown.index(wanted, self.seen) + len(wanted)

    def editing(self):
        return not termios.tcgetattr(self.slave)[3] & termios.ICANON

    def wait_for_editing_mode(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        while not self.editing():
            if time.monotonic() > deadline or self.exited():
                raise AssertionError(f"the terminal never left line mode; shown: {self.shown!r}")
            self.read_some(0.01)

    def answer(self, prompt, *keys):
        """Waits for the prompt and the editing mode, then types the keys."""
        self.wait_for(prompt)
        self.wait_for_editing_mode()
        os.write(self.master, "".join(keys).encode())

    def exited(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status is not None

    def finish(self, timeout=60.0):
        """Waits for the end of the run; returns (exit status, all output)."""
        deadline = time.monotonic() + timeout
        while not self.exited():
            if time.monotonic() > deadline:
                raise AssertionError(f"zarv add did not end; shown: {self.shown!r}")
            self.read_some(0.05)
        while self.read_some(0):
            pass
        return self.status, self.shown

    def close(self):
        if not self.exited():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        for fd in {self.master, self.slave, self.output}:
            os.close(fd)


class LineEditing(SandboxTest):
    def setUp(self):
        super().setUp()
        self.home = "/home/admin"
        os.makedirs(self.home)
        os.makedirs(SERVER_DIR + "/cfg")
        for name in ("server_cfg.ini", "entry_list.ini"):
            open(f"{SERVER_DIR}/cfg/{name}", "w").close()
        # The only entries of the working directory: a name or y/N answer
        # that Tab completed would turn into one of them.
        os.mkdir(os.path.join(self.box.scratch, "大阪サーバー-dir"))
        open(os.path.join(self.box.scratch, "yak"), "w").close()

    def start(self, output_on_terminal=True, **env):
        run = TerminalRun(self.box.env(TERM="xterm", HOME=self.home, **env), self.box.scratch,
                          output_on_terminal)
        self.addCleanup(run.close)
        return run

    def type_dialogue(self, run):
        # Name: a typo two characters back is fixed, a trailing X rubbed out;
        # Tab adds a tab character, trimmed away, and completes nothing.
        run.answer(PROMPTS[0], "大坂サーバー", LEFT * 4, BACKSPACE, "阪", END, "X", BACKSPACE, TAB, ENTER)
        # cfg: completed through a directory with a space in its name.
        run.answer(PROMPTS[1], "/home/steam/assetto_corsa/servers/大", TAB, "c", TAB, "s", TAB, ENTER)
        # entry: typed with cursor movements, then completed at the end.
        run.answer(PROMPTS[2], "cfg/entry", HOME, SERVER_DIR, "/", UP, END, TAB, ENTER)
        # acServer: completion where nothing matches leaves the answer alone.
        run.answer(PROMPTS[3], "/opt/nothing-here", TAB, LEFT, RIGHT, ENTER)
        # y/N: Tab must not complete "y" to the file "yak".
        run.answer(PROMPTS[4], "y", TAB, ENTER)

    def assertRegistered(self):
        with open(CONFIG_FILE, "rb") as f:
            self.assertEqual(json.loads(f.read()), {"大阪サーバー": {
                "cfg": SERVER_DIR + "/cfg/server_cfg.ini",
                "entry": SERVER_DIR + "/cfg/entry_list.ini",
                "acServer": "/opt/nothing-here",
                "use_systemd": True,
            }})

    def test_dialogue_is_edited_and_completed_on_a_terminal(self):
        # Japanese text is edited by whole characters whatever the locale says.
        for label, env in [("UTF-8 locale", {"LANG": "C.UTF-8"}), ("C locale", {"LANG": "C"}),
                           ("no locale", {"LANG": ""})]:
            with self.subTest(label):
                for path in (CONFIG_FILE, "/etc/systemd/system/assettocorsa@.service"):
                    if os.path.exists(path):
                        os.remove(path)
                run = self.start(**env)
                self.type_dialogue(run)
                status, shown = run.finish()
                self.assertEqual(status, 0, shown)
                self.assertRegistered()
                # The banner and the first prompt come exactly as written;
                # each prompt is shown once; the result lines end the output.
                self.assertTrue(shown.startswith(on_terminal(BANNER + PROMPTS[0])), shown)
                for prompt in PROMPTS:
                    self.assertEqual(shown.count(prompt.encode()), 1, (prompt, shown))
                self.assertTrue(shown.endswith(on_terminal(RELOADED_AND_REGISTERED)), shown)
                self.assertEqual(os.listdir(self.home), [], "no history or other file is written")

    def test_end_of_input_at_any_prompt_stores_nothing(self):
        for asked in range(len(PROMPTS)):
            with self.subTest(prompt=PROMPTS[asked]):
                run = self.start()
                for prompt in PROMPTS[:asked]:
                    run.answer(prompt, "y", ENTER)
                run.answer(PROMPTS[asked], CTRL_D)
                status, shown = run.finish()
                self.assertEqual(status, 1, shown)
                self.assertTrue(shown.endswith(b"zarv: error: end of input while waiting for an answer\r\n"),
                                shown)
                self.assertFalse(os.path.exists(CONFIG_FILE))
                self.assertEqual(self.box.stub_calls(), [])

    def test_interrupt_at_a_prompt_ends_at_once_and_restores_the_terminal(self):
        run = self.start()
        run.answer(PROMPTS[0], "alpha", ENTER)
        run.answer(PROMPTS[1], "/half/typed", CTRL_C)
        status, shown = run.finish()
        self.assertEqual(status, -signal.SIGINT, shown)
        self.assertEqual(termios.tcgetattr(run.slave), run.initial_modes)
        self.assertFalse(os.path.exists(CONFIG_FILE))
        self.assertEqual(self.box.stub_calls(), [])

    def test_output_that_is_not_a_terminal_gets_the_plain_dialogue(self):
        # Typed on a terminal but written to a pipe: the line is read as the
        # terminal delivers it, and the pipe gets exactly the dialogue's bytes.
        run = self.start(output_on_terminal=False)
        for prompt, answer in zip(PROMPTS, ["beta", "c" + TAB, "e", "", "n"]):
            run.wait_for(prompt)
            self.assertFalse(run.editing())
            os.write(run.master, (answer + "\n").encode())
        status, shown = run.finish()
        self.assertEqual(status, 0, shown)
        self.assertEqual(shown.decode(), BANNER + "".join(PROMPTS)
                         + "\n✅ サーバー 'beta' を登録しました。\n   → systemd 管理: 無効\n\n")
        with open(CONFIG_FILE, "rb") as f:
            self.assertEqual(json.loads(f.read())["beta"]["cfg"], "c")

    def test_only_an_edited_dialogue_loads_the_line_editor(self):
        log = os.path.join(self.box.scratch, "ld-piped")
        result = self.box.zarv("add", input="p\nc\ne\n\nn\n",
                               env=self.box.env(LD_DEBUG="files", LD_DEBUG_OUTPUT=log))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(LIBEDIT, libraries_loaded(log))

        log = os.path.join(self.box.scratch, "ld-terminal")
        run = self.start(LD_DEBUG="files", LD_DEBUG_OUTPUT=log)
        for prompt in PROMPTS:
            run.answer(prompt, "n", ENTER)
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

        run = self.start()
        for prompt, answer in zip(PROMPTS, ["gamma", "c", "e", "", "n"]):
            run.wait_for(prompt)
            self.assertFalse(run.editing())
            os.write(run.master, (answer + "\n").encode())
        status, shown = run.finish()
        self.assertEqual(status, 0, shown)
        self.assertTrue(shown.endswith(on_terminal("\n✅ サーバー 'gamma' を登録しました。\n   → systemd 管理: 無効\n\n")),
                        shown)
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
