"""Programs on pseudo-terminals, typed into and read as a person would.

start() runs a program on a new terminal: it leads a new session with the
terminal as its controlling terminal and every signal at its default, like a
job a shell runs in the foreground. A key typed into the terminal acts as
typed: Ctrl+C makes the terminal send SIGINT to its foreground process group.

Run as a script, this module relays a command on a terminal through pipes:

    python3 terminal.py COMMAND [ARG...]

Bytes read from standard input are typed into the terminal, and everything
the terminal shows is copied to standard output. Once the command has ended
and nothing holds the terminal any more, the script ends with the command's
exit status, or 128 + N if signal N ended it. The end-to-end tests run it
inside their box and drive it with through_pipes().
"""

import fcntl
import os
import select
import signal
import struct
import sys
import termios
import time

ROWS, COLUMNS = 24, 80
# A ceiling against hangs, never a measure of speed.
WAIT_SECONDS = 90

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
CTRL_BACKSLASH = "\x1c"


def on_terminal(text):
    """Text as a terminal shows it: each line feed as CR LF."""
    return text.replace("\n", "\r\n")


class Terminal:
    """A running program: the keys typed into it and what it has shown."""

    def __init__(self, pid, keyboard, output, initial_modes=None):
        self.pid = pid
        self.keyboard = keyboard  # where typed keys go
        self.output = output  # where what is shown comes from
        self.initial_modes = initial_modes  # the terminal's modes before the program ran
        self.shown = b""
        self.seen = 0  # how much of `shown` earlier waits have matched
        self.released = False  # the output has ended
        self.status = None

    @property
    def screen(self):
        """Everything shown so far, as text."""
        return self.shown.decode(errors="replace")

    def type(self, *keys):
        os.write(self.keyboard, "".join(keys).encode())

    def read_some(self, timeout):
        """Adds what is shown within timeout; False when nothing came or the
        output has ended (EIO: the last holder of the terminal is gone)."""
        if self.released:
            return False
        ready, _, _ = select.select([self.output], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            chunk = os.read(self.output, 4096)
        except OSError:
            chunk = b""
        self.shown += chunk
        self.released = not chunk
        return bool(chunk)

    def wait_for(self, text, after=None):
        """Reads on until text shows up at or after offset `after` of what
        was shown (by default, past what earlier waits matched); returns the
        offset just past it."""
        wanted = text.encode()
        start = self.seen if after is None else after
        deadline = time.monotonic() + WAIT_SECONDS
        while wanted not in self.shown[start:]:
            if self.released or time.monotonic() > deadline:
                raise AssertionError(f"{text!r} never showed up; shown: {self.shown!r}")
            self.read_some(deadline - time.monotonic())
        self.seen = self.shown.index(wanted, start) + len(wanted)
        return self.seen

    def modes(self):
        """The terminal's modes now (the master side reports the terminal's)."""
        return termios.tcgetattr(self.keyboard)

    def editing(self):
        """Whether the terminal is out of line mode, as a line editor puts it."""
        return not self.modes()[3] & termios.ICANON

    def wait_for_editing_mode(self):
        deadline = time.monotonic() + WAIT_SECONDS
        while not self.editing():
            if self.released or time.monotonic() > deadline:
                raise AssertionError(f"the terminal never left line mode; shown: {self.shown!r}")
            self.read_some(0.01)

    def exited(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status is not None

    def finish(self):
        """Reads until the output ends and waits for the program to end;
        returns (its exit status, negative for a signal, and all it showed)."""
        deadline = time.monotonic() + WAIT_SECONDS
        while not self.released:
            if time.monotonic() > deadline:
                raise AssertionError(f"the output never ended; shown: {self.shown!r}")
            self.read_some(deadline - time.monotonic())
        while not self.exited():
            if time.monotonic() > deadline:
                raise AssertionError(f"the program did not end; shown: {self.shown!r}")
            time.sleep(0.05)
        return self.status, self.shown

    def close(self):
        """Kills the program if it still runs; closes the terminal."""
        if not self.exited():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        for fd in {self.keyboard, self.output}:
            os.close(fd)


def start(argv, env=None, cwd=None, output_on_terminal=True, ignore_sigint=False, rows=ROWS,
          columns=COLUMNS):
    """Forks argv onto a new terminal of rows x columns; returns its Terminal.

    env replaces the environment and cwd the working directory when given.
    Without output_on_terminal, standard output goes to a pipe that the
    Terminal reads instead. With ignore_sigint, the program starts with
    SIGINT ignored, as under nohup.
    """
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    initial_modes = termios.tcgetattr(slave)
    output = master
    if not output_on_terminal:
        output, pipe_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(master)
            os.login_tty(slave)
            if not output_on_terminal:
                os.dup2(pipe_end, 1)
            # Python ignores SIGPIPE and SIGXFSZ and handles SIGINT itself,
            # and whoever started the tests may have ignored SIGINT or
            # SIGQUIT; a foreground job starts with them all at their default.
            for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE, signal.SIGXFSZ):
                signal.signal(number, signal.SIG_DFL)
            if ignore_sigint:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
            if cwd is not None:
                os.chdir(cwd)
            if env is None:
                os.execvp(argv[0], argv)
            os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)
    os.close(slave)
    if not output_on_terminal:
        os.close(pipe_end)
    return Terminal(pid, master, output, initial_modes)


def through_pipes(argv):
    """Forks argv with its standard input and output on pipes; returns a
    Terminal that types into and reads them: for a program that relays a
    terminal of its own, as this module does when run as a script."""
    keys, keyboard = os.pipe()
    output, shown = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(keys, 0)
            os.dup2(shown, 1)
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    os.close(keys)
    os.close(shown)
    return Terminal(pid, keyboard, output)


def relay(terminal):
    """Copies standard input to the terminal's keys and what it shows to
    standard output, until the terminal is released."""
    keyboard = sys.stdin.fileno()
    watched = [keyboard, terminal.output]
    while not terminal.released:
        ready, _, _ = select.select(watched, [], [])
        if terminal.output in ready:
            before = len(terminal.shown)
            terminal.read_some(0)
            sys.stdout.buffer.write(terminal.shown[before:])
            sys.stdout.buffer.flush()
        if keyboard in ready:
            typed = os.read(keyboard, 1024)
            if typed:
                os.write(terminal.keyboard, typed)
            else:
                watched.remove(keyboard)


def main(argv):
    if not argv:
        sys.exit(__doc__)
    # A wide window, so that nothing the box's programs print is cut to it.
    terminal = start(argv, rows=40, columns=200)
    relay(terminal)
    status, _ = terminal.finish()
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main(sys.argv[1:])
