"""What `cmake --install` puts in place, and the manual page among it."""

import gzip
import os
import re
import shutil
import tempfile
import unittest

from build_tree import install_into, run
from fixtures import CONFIG_FILE, SHARED_LOG, TEMPLATE, VERSION_SCREEN, server_log

INSTALLED_FILES = {
    "bin/zarv": 0o755,
    "share/man/man1/zarv.1.gz": 0o644,
    "share/bash-completion/completions/zarv": 0o644,
    "share/doc/zarv/copyright": 0o644,
}


def installed_files(prefix):
    found = {}
    for directory, _, names in os.walk(prefix):
        for name in names:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, prefix)] = os.stat(path).st_mode & 0o7777
    return found


def section(text, heading):
    """The body of one section of a rendered manual page."""
    match = re.search(rf"^{heading}\n(.*?)(?=^[A-Z][A-Z ]+\n|\Z)", text, re.M | re.S)
    if not match:
        raise AssertionError(f"no {heading} section in:\n{text}")
    return match.group(1)


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="zarv-install-")
        install_into(cls.prefix)
        cls.page = os.path.join(cls.prefix, "share/man/man1/zarv.1.gz")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix)

    def render(self, *options):
        return run("man", *options, "-l", self.page, env={"MANWIDTH": "80", "LANG": "C.UTF-8",
                                                          "PATH": os.environ["PATH"]})

    def test_files_land_where_the_system_looks_for_them(self):
        self.assertEqual(installed_files(self.prefix), INSTALLED_FILES)
        self.assertEqual(run(os.path.join(self.prefix, "bin/zarv")).stdout, VERSION_SCREEN.encode())
        found = run("man", "-M", os.path.join(self.prefix, "share/man"), "-w", "zarv").stdout.decode()
        self.assertEqual(found.strip(), self.page)
        with open(os.path.join(self.prefix, "share/doc/zarv/copyright")) as f:
            notices = f.read()
        # The licence, and the notices of the libraries built into the binary.
        for text in ("MIT License", "CLI11", "libedit", "ncurses", "libbsd", "libmd"):
            self.assertIn(text, notices)

    def test_manual_page_renders_without_warnings(self):
        self.assertEqual(self.render("--warnings").stderr, b"")
        with gzip.open(self.page) as f:
            source = f.read()
        self.assertTrue(source.isascii(), "the page source stays ASCII, so every formatter reads it alike")
        result = run("groff", "-ww", "-z", "-man", input=source)
        self.assertEqual(result.stderr, b"")

    def test_manual_page_covers_the_command_line_files_and_statuses(self):
        text = self.render().stdout.decode()
        help_text = run(os.path.join(self.prefix, "bin/zarv"), "--help").stdout.decode()
        subcommands = re.findall(r"^  (\w+) ", help_text.split("Subcommands:")[1], re.M)
        self.assertEqual(len(subcommands), 6, help_text)
        synopsis, commands = section(text, "SYNOPSIS"), section(text, "COMMANDS")
        for name in subcommands:
            with self.subTest(subcommand=name):
                self.assertRegex(synopsis, rf"zarv {name}\b")
                self.assertRegex(commands, rf"(?m)^       {name}\b")
        files = section(text, "FILES")
        for path in [CONFIG_FILE, TEMPLATE, server_log("name"), SHARED_LOG]:
            with self.subTest(path=path):
                self.assertIn(path, files)
        self.assertEqual(re.findall(r"(?m)^       (\d)\s", section(text, "EXIT STATUS")), ["0", "1", "2"])
        self.assertRegex(section(text, "MODES"), r"systemd-managed[\s\S]*direct")
