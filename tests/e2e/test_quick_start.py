"""The README's quick start, run as written on the box's real systemd: the
account and the layout from its shell blocks, the game files from its INI
blocks, then each command of its console blocks, whose output must be what
the README shows."""

import os
import re
import shlex
import subprocess
import unittest

import box
from fixtures import GAME_DIR, TEMPLATE, unit

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
SECTION = ("## Quick start", "## Verbs and daily operations")
# The Japanese half, which may carry a quick start of its own.
JAPANESE_HALF = "## 使い方（日本語）"
JAPANESE_QUICK_START = re.compile(r"^### [^\n]*クイックスタート[^\n]*$", re.M)

NAME = "alpha"
# The verbs that the quick start shows, in this order among any others.
FIRST_DAY = ("add", "check", "start", "status", "logs")
# The box has zarv installed: the install step is left out.
INSTALL = "./scripts/install.sh\n"
# What the README says to install, and what the box has in its place.
ACSERVER_PLACEHOLDER = "/path/to/acServer"
STANDIN = "/opt/zarv-e2e/acserver_standin"
# The administrator's working directory, and where the box's own account,
# home and account files wait while the quick start makes its own.
WORK_DIR = "/root/quick-start"
SAVED = "/root/quick-start-saved"
ACCOUNT_FILES = ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/subuid", "/etc/subgid")

# How lines of the README's console output stand for what a host prints.
# A line of systemctl's own that may be there or not.
OPTIONAL_LINE = re.compile(r"Created symlink .*")
# A line in parentheses: any number of lines of another program.
ANY_LINES = re.compile(r"\(.*\)")
# Values that are the host's own: a time and a process ID.
TIME = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}")
PID = re.compile(r"(?<=PID )\d+|(?<=PID: )\d+")


def read_readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def english_section(text):
    start, end = SECTION
    section = text[text.index(f"\n{start}\n"):]
    return section[:section.index(f"\n{end}\n")]


def japanese_section(text):
    """The Japanese half's quick start, up to its next heading of the same
    level or above; None when it has none."""
    half = text[text.index(f"\n{JAPANESE_HALF}\n"):]
    match = JAPANESE_QUICK_START.search(half)
    if not match:
        return None
    rest = half[match.end():]
    end = re.search(r"^#{2,3} ", rest, re.M)
    return rest[:end.start()] if end else rest


def blocks(section):
    """The fenced blocks of a section: (language, text) pairs in order."""
    return re.findall(r"^```(\w*)\n(.*?)^```$", section, re.M | re.S)


def shell_blocks(section):
    return [text for language, text in blocks(section) if language == "sh"]


def console_blocks(section):
    return [text for language, text in blocks(section) if language == "console"]


def game_files(section):
    """The INI blocks that name their file in their first line: {name: text}."""
    files = {}
    for language, text in blocks(section):
        match = re.match(r"# ([\w.]+)\n", text)
        if language == "ini" and match:
            files[match.group(1)] = text
    return files


def console_commands(block_texts):
    """The commands of console blocks with what each prints, in order:
    (command line, [output lines])."""
    commands = []
    for text in block_texts:
        for line in text.splitlines():
            if line.startswith("# zarv"):
                commands.append((line[2:], []))
            elif commands:
                commands[-1][1].append(line)
            else:
                raise AssertionError(f"output before any command in a console block: {line!r}")
    return commands


def line_pattern(line):
    """A regular expression for one line that zarv prints, where the host's
    own times and process IDs may differ."""
    pattern, last = "", 0
    spans = sorted([(m.start(), m.end(), TIME.pattern) for m in TIME.finditer(line)] +
                   [(m.start(), m.end(), r"\d+") for m in PID.finditer(line)])
    for start, end, value in spans:
        pattern += re.escape(line[last:start]) + value
        last = end
    return pattern + re.escape(line[last:])


def output_pattern(lines):
    """A regular expression for a command's whole output as the README
    shows it (its lines, each ending in a newline)."""
    parts = []
    for line in lines:
        if OPTIONAL_LINE.fullmatch(line):
            parts.append(r"(?:Created symlink [^\n]*\n)?")
        elif ANY_LINES.fullmatch(line):
            parts.append(r"(?:[^\n]*\n)*")
        else:
            parts.append(line_pattern(line) + r"\n")
    return "".join(parts)


def run_merged(argv, cwd):
    """Runs a program in the box with its standard error on its standard
    output, as a terminal shows both: (exit status, text)."""
    result = subprocess.run(box.box_command(["env", "-C", cwd, *argv]), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=box.WAIT_SECONDS)
    return result.returncode, result.stdout


def listening(protocol, port):
    """Whether something in the box holds the port (protocol: "t" for TCP,
    "u" for UDP)."""
    return bool(box.run("ss", "-H", f"-l{protocol}n", f"sport = :{port}").stdout.strip())


def take_account_away():
    """Puts the box's account steam, its home and the account files aside,
    so that the quick start makes them as on a fresh host."""
    box.run("rm", "-rf", SAVED, WORK_DIR)
    box.run("mkdir", "-p", f"{SAVED}/etc")
    for path in ACCOUNT_FILES:
        if box.path_exists(path):
            box.run("cp", "-a", path, f"{SAVED}/etc/")
    if box.path_exists("/home/steam"):
        box.run("mv", "/home/steam", f"{SAVED}/home")
    if box.run("id", "steam", check=False).returncode == 0:
        box.run("userdel", "steam")


def give_account_back():
    """Removes the account and the home that the quick start made, and puts
    the box's own back as they were."""
    if box.run("id", "steam", check=False).returncode == 0:
        box.run("userdel", "--remove", "steam", check=False)
    box.run("rm", "-rf", "/home/steam")
    for path in ACCOUNT_FILES:
        saved = f"{SAVED}/etc/{os.path.basename(path)}"
        if box.path_exists(saved):
            box.run("cp", "-a", saved, path)
    if box.path_exists(f"{SAVED}/home"):
        box.run("mv", f"{SAVED}/home", "/home/steam")
    box.run("rm", "-rf", SAVED, WORK_DIR)


def forget_server():
    box.zarv("remove", "--yes", "--", NAME)
    box.run("systemctl", "disable", "--quiet", unit(NAME), check=False)
    box.run("rm", "-f", TEMPLATE)
    box.run("systemctl", "daemon-reload")
    box.run("systemctl", "reset-failed", unit(NAME), check=False)


def tearDownModule():
    forget_server()
    give_account_back()


class QuickStartTest(unittest.TestCase):
    """A first day on a host without the account steam or any server."""

    @classmethod
    def setUpClass(cls):
        cls.section = english_section(read_readme())
        # What another file may have left.
        forget_server()
        take_account_away()

    def test_the_quick_start_runs_as_written_and_prints_what_it_shows(self):
        scripts = shell_blocks(self.section)
        self.assertIn(INSTALL, scripts)
        scripts = [text for text in scripts if text != INSTALL]
        self.assertTrue(scripts, "no shell block besides the install")
        script = "\n".join(scripts)
        self.assertIn(ACSERVER_PLACEHOLDER, script)
        script = script.replace(ACSERVER_PLACEHOLDER, STANDIN)

        files = game_files(self.section)
        self.assertEqual(sorted(files), ["entry_list.ini", "server_cfg.ini"])
        for name, text in files.items():
            box.write_file(f"{WORK_DIR}/{name}", text)
        result = box.run("env", "-C", WORK_DIR, "bash", "-e", "-s", input=script, check=False)
        self.assertEqual(result.returncode, 0, f"the shell steps failed:\n{result.stdout}{result.stderr}")

        # The game's content that the section says is installed, as steam's.
        cfg = files["server_cfg.ini"]
        cars = re.search(r"^CARS=(.*)$", cfg, re.M).group(1).split(";")
        track = re.search(r"^TRACK=(.*)$", cfg, re.M).group(1)
        content = [f"{GAME_DIR}/content", f"{GAME_DIR}/content/cars", f"{GAME_DIR}/content/tracks",
                   *(f"{GAME_DIR}/content/cars/{car}" for car in cars), f"{GAME_DIR}/content/tracks/{track}"]
        box.run("install", "-d", "-o", "steam", "-g", "steam", *content)

        commands = console_commands(console_blocks(self.section))
        verbs = [shlex.split(line)[1] for line, _ in commands]
        # A first day's steps, in the order it takes them.
        first_day = iter(verbs)
        self.assertTrue(all(verb in first_day for verb in FIRST_DAY), verbs)
        ports = [(protocol, int(re.search(rf"^{key}=(\d+)$", cfg, re.M).group(1)))
                 for protocol, key in (("u", "UDP_PORT"), ("t", "TCP_PORT"), ("t", "HTTP_PORT"))]
        started = False
        for line, shown in commands:
            with self.subTest(command=line):
                argv = shlex.split(line)
                if started:
                    # What follows the start sees the server running: once it
                    # holds the ports it asks for.
                    box.wait_until(lambda: all(listening(*port) for port in ports), "the server holds its ports")
                status, output = run_merged(argv, WORK_DIR)
                started = started or argv[1] == "start"
                self.assertEqual(status, 0, f"{line}:\n{output}")
                self.assertRegex(output, re.compile(r"\A" + output_pattern(shown) + r"\Z"),
                                 f"{line} printed:\n{output}")



class JapaneseQuickStartTest(unittest.TestCase):
    def test_the_japanese_quick_start_shows_the_same_commands(self):
        text = read_readme()
        japanese = japanese_section(text)
        if japanese is None:
            self.skipTest(f"the Japanese half ({JAPANESE_HALF}) has no quick start yet")
        english = english_section(text)
        self.assertEqual(console_blocks(japanese), console_blocks(english))
        self.assertEqual(shell_blocks(japanese), shell_blocks(english))


if __name__ == "__main__":
    unittest.main()
