"""Runs a command on a new pseudo-terminal, as a terminal window would.

Usage: python3 terminal.py COMMAND [ARG...]

The command leads a new session with the terminal as its controlling
terminal and default signal handling, like a job a shell runs in the
foreground. Bytes read from standard input are typed into the terminal, so
a 0x03 byte is a Ctrl+C: the terminal sends SIGINT to its foreground process
group. Everything the terminal shows is copied to standard output. Once the
command has ended and nothing holds the terminal any more, its wait status
goes to standard error as "exit N" or "signal N".
"""

import fcntl
import os
import select
import signal
import struct
import sys
import termios

ROWS, COLUMNS = 40, 200


def start_on_terminal(argv):
    """Forks the command onto a new terminal; returns (pid, master fd)."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    pid = os.fork()
    if pid == 0:
        os.close(master)
        os.login_tty(slave)
        # Python ignores SIGPIPE and SIGXFSZ and handles SIGINT itself, and
        # whoever started this program may have ignored SIGINT or SIGQUIT; a
        # foreground job starts with them all at their default.
        for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE, signal.SIGXFSZ):
            signal.signal(number, signal.SIG_DFL)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    os.close(slave)
    return pid, master


def relay(master):
    """Copies keys in and the screen out until the terminal is released."""
    keyboard = sys.stdin.fileno()
    watched = [keyboard, master]
    while True:
        ready, _, _ = select.select(watched, [], [])
        if master in ready:
            try:
                shown = os.read(master, 4096)
            except OSError:  # EIO: the last holder of the terminal is gone
                shown = b""
            if not shown:
                return
            sys.stdout.buffer.write(shown)
            sys.stdout.buffer.flush()
        if keyboard in ready:
            typed = os.read(keyboard, 1024)
            if typed:
                os.write(master, typed)
            else:
                watched.remove(keyboard)


def describe(wait_status):
    if os.WIFSIGNALED(wait_status):
        return f"signal {os.WTERMSIG(wait_status)}"
    return f"exit {os.WEXITSTATUS(wait_status)}"


def main(argv):
    if not argv:
        sys.exit(__doc__)
    pid, master = start_on_terminal(argv)
    relay(master)
    _, wait_status = os.waitpid(pid, 0)
    sys.stderr.write(describe(wait_status) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
