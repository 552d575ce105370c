"""Running zarv on a pseudo-terminal, to send it the keys a person would."""

import os
import pty
import select
import signal
import time


def read_until(fd, wanted, timeout=30.0):
    """Reads from fd until `wanted` has appeared; returns all that was read."""
    data = b""
    deadline = time.monotonic() + timeout
    while wanted not in data:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(f"{wanted!r} never appeared; got {data!r}")
        ready, _, _ = select.select([fd], [], [], remaining)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError(f"output ended before {wanted!r}; got {data!r}")
            data += chunk
    return data


def read_to_end(fd, timeout=30.0):
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
        if not ready:
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: every process has closed the terminal
            break
        if not chunk:
            break
        data += chunk
    return data


def run_and_interrupt(argv, env, cwd, wait_for, key=b"\x03", ignore_sigint=False):
    """Runs argv on a new terminal, waits for `wait_for`, types `key`.

    Returns (exit status or None if still running, everything shown). With
    ignore_sigint, the program starts with SIGINT ignored, as under nohup.
    """
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            if ignore_sigint:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    try:
        shown = read_until(fd, wait_for)
        os.write(fd, key)
        shown += read_to_end(fd)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status), shown
            time.sleep(0.05)
        return None, shown
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        os.close(fd)
