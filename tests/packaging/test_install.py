"""What `cmake --install` puts in place, and the manual pages among it."""

import gzip
import os
import re
import shutil
import tempfile
import unittest

from build_tree import install_into, run
from fixtures import SCHEDULE_ACTIONS, VERSION_SCREEN

INSTALLED_FILES = {
    "bin/zarv": 0o755,
    "share/man/man1/zarv.1.gz": 0o644,
    "share/man/ja/man1/zarv.1.gz": 0o644,
    "share/bash-completion/completions/zarv": 0o644,
    "share/doc/zarv/copyright": 0o644,
    "share/doc/zarv/changelog.gz": 0o644,
    # Under the prefix, as any prefix but /usr has it (logrotate.d under /etc
    # for the package).
    "etc/logrotate.d/zarv": 0o644,
    "lib/systemd/system/zarv-metrics.service": 0o644,
    "lib/systemd/system/zarv-metrics.timer": 0o644,
    "lib/systemd/system/zarv-notify@.service": 0o644,
    "lib/systemd/system/assettocorsa@.service.d/zarv.conf": 0o644,
    "lib/systemd/system-generators/zarv-restart-mode": 0o755,
    **{f"lib/systemd/system/zarv-{action}@.{kind}": 0o644 for action in SCHEDULE_ACTIONS for kind in ("service", "timer")},
}
# The subcommands the manual pages describe, in the order of help: those of
# `zarv --help` and the ones still to come to it.
DOCUMENTED_SUBCOMMANDS = ["add", "list", "status", "start", "stop", "logs", "remove", "restart", "check", "enable",
                          "disable", "alert", "schedule"]
# Each page's section headings, in order; the Japanese page mirrors the English.
HEADINGS = {
    "en": ["NAME", "SYNOPSIS", "DESCRIPTION", "MODES", "COMMANDS", "FILES", "ENVIRONMENT", "EXIT STATUS",
           "SECURITY", "EXAMPLES", "SEE ALSO"],
    "ja": ["名前", "書式", "説明", "動作モード", "コマンド", "ファイル", "環境変数", "終了ステータス", "セキュリティ", "例",
           "関連項目"],
}
PAGES = {"en": "share/man/man1/zarv.1.gz", "ja": "share/man/ja/man1/zarv.1.gz"}
# How groff reads each page: the Japanese one through preconv, with the
# Japanese line-breaking rules that man-db loads for pages under man/ja.
GROFF_OPTIONS = {"en": [], "ja": ["-Kutf8", "-mja"]}
FILES = ["/etc/zarv/servers.json", "/etc/zarv/servers.json.lock", "/etc/zarv/alerts.conf", "/run/zarv/launches.json",
         "/run/zarv/launches.json.lock", "/run/zarv/name-HASH.lock", "/run/zarv/alert-HASH.stamp",
         "/etc/systemd/system/assettocorsa@.service", "/etc/systemd/system/zarv-action@name.timer.d/schedule.conf",
         "/home/steam/assetto_corsa/acServer", "/home/steam/assetto_corsa/servers/name/cfg/server_cfg.ini",
         "/home/steam/assetto_corsa/servers/name/cfg/entry_list.ini",
         "/home/steam/assetto_corsa/servers/name/logs/server.log", "/home/steam/assetto_corsa/logs/server.log",
         "/etc/logrotate.d/zarv", "/usr/lib/systemd/system/zarv-metrics.service",
         "/usr/lib/systemd/system/zarv-metrics.timer", "/usr/lib/systemd/system/assettocorsa@.service.d/zarv.conf",
         "/usr/lib/systemd/system/zarv-notify@.service", "/usr/lib/systemd/system-generators/zarv-restart-mode",
         *(f"/usr/lib/systemd/system/zarv-{action}@.{kind}" for kind in ("service", "timer") for action in SCHEDULE_ACTIONS),
         "/usr/sbin/sendmail",
         "/var/lib/prometheus/node-exporter/zarv.prom"]


def installed_files(prefix):
    found = {}
    for directory, _, names in os.walk(prefix):
        for name in names:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, prefix)] = os.stat(path).st_mode & 0o7777
    return found


def sections(text):
    """Heading -> body of each section of a rendered manual page (its header
    and footer lines left out)."""
    lines = text.splitlines()[1:-1]
    found, heading = {}, None
    for line in lines:
        if line and not line[0].isspace():
            heading = line
            found[heading] = []
        elif heading is not None:
            found[heading].append(line)
    return {heading: "\n".join(body) for heading, body in found.items()}


def deb822_paragraphs(text):
    """The paragraphs of a Debian control-style file, as {field: value}."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")):
                fields[name] += "\n" + line
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="zarv-install-")
        install_into(cls.prefix)
        cls.pages = {language: os.path.join(cls.prefix, path) for language, path in PAGES.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix)

    def render(self, language, *options, width=80):
        return run("man", *options, "-l", self.pages[language],
                   env={"MANWIDTH": str(width), "LC_ALL": "C.UTF-8", "PATH": os.environ["PATH"]})

    def source(self, language):
        with gzip.open(self.pages[language]) as f:
            return f.read()

    def test_files_land_where_the_system_looks_for_them(self):
        self.assertEqual(installed_files(self.prefix), INSTALLED_FILES)
        self.assertEqual(run(os.path.join(self.prefix, "bin/zarv")).stdout, VERSION_SCREEN.encode())
        found = run("man", "-M", os.path.join(self.prefix, "share/man"), "-w", "zarv").stdout.decode()
        self.assertEqual(found.strip(), self.pages["en"])

    def test_copyright_file_is_machine_readable_and_carries_the_notices(self):
        with open(os.path.join(self.prefix, "share/doc/zarv/copyright")) as f:
            paragraphs = deb822_paragraphs(f.read())
        header, rest = paragraphs[0], paragraphs[1:]
        self.assertEqual(header["Format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        files = [p for p in rest if "Files" in p]
        licences = {p["License"].split("\n")[0]: p["License"] for p in rest if "Files" not in p}
        # zarv's own licence first; then the libraries compiled in from headers.
        self.assertEqual([(p["Files"], p["License"]) for p in files],
                         [("*", "Expat"), ("usr/include/CLI/*", "BSD-3-clause"),
                          ("usr/include/boost/*", "BSL-1.0")])
        for paragraph in files:
            with self.subTest(files=paragraph["Files"]):
                self.assertTrue(paragraph["Copyright"])
                # Every licence named has its text, in a paragraph of its own.
                self.assertGreater(len(licences[paragraph["License"]].splitlines()), 5)
        self.assertEqual(files[0]["Copyright"], "2026 the zarv developers")
        self.assertIn("Permission is hereby granted", licences["Expat"])
        self.assertEqual(set(licences), {"Expat", "BSD-3-clause", "BSL-1.0"})

    def test_changelog_is_a_debian_changelog_of_this_version(self):
        changelog = os.path.join(self.prefix, "share/doc/zarv/changelog.gz")
        with gzip.open(changelog) as f:
            text = f.read().decode()
        parsed = run("dpkg-parsechangelog", "-l", "-", "-S", "Version", input=text.encode()).stdout.decode()
        self.assertEqual(parsed.strip(), "0.0.1")

    def test_manual_pages_pass_the_checkers_without_a_word(self):
        self.assertTrue(self.source("en").isascii(), "the English page stays ASCII")
        for language, page in self.pages.items():
            with self.subTest(language=language):
                source = self.source(language)
                self.assertEqual(run("mandoc", "-Tlint", input=source).stdout, b"")
                result = run("groff", "-ww", "-z", "-man", "-Tutf8", *GROFF_OPTIONS[language], input=source)
                self.assertEqual(result.stderr, b"")

    def test_manual_pages_render_without_warnings_or_split_words(self):
        # At any width: no warning, and no line that ends at a hyphen, where
        # a command or an option would be cut in two.
        for language in self.pages:
            for width in (72, 80, 100, 120):
                with self.subTest(language=language, width=width):
                    result = self.render(language, "--warnings", width=width)
                    self.assertEqual(result.stderr, b"")
                    text = result.stdout.decode()
                    self.assertEqual(re.findall(r"(?m)^.*\w[-\u2010]$", text), [])

    def test_no_line_starts_or_ends_at_a_bare_parenthesis(self):
        # A hyphenation point (\%) just inside a parenthesis lets a line end
        # at "(" or "(-"; any width a terminal may have is looked at.
        for language in self.pages:
            for width in range(72, 101):
                with self.subTest(language=language, width=width):
                    text = self.render(language, width=width).stdout.decode()
                    self.assertEqual(re.findall(r"(?m)^.*[(\uff08][-\u2010]?$|^\s*[)\uff09].*$", text), [])

    def test_manual_pages_cover_the_command_line_files_and_statuses(self):
        help_text = run(os.path.join(self.prefix, "bin/zarv"), "--help").stdout.decode()
        in_help = re.findall(r"^  (\w+) ", help_text.split("subcommands:")[1], re.M)
        self.assertEqual(in_help, DOCUMENTED_SUBCOMMANDS[:len(in_help)], help_text)
        for language, headings in HEADINGS.items():
            with self.subTest(language=language):
                found = sections(self.render(language).stdout.decode())
                self.assertEqual(list(found), headings)
                synopsis, commands, files, statuses, see_also = (
                    found[headings[i]] for i in (1, 4, 5, 7, 10))
                # add has two forms: the dialogue, and registration from options.
                self.assertEqual(re.findall(r"zarv (\w+)", synopsis), ["add"] + DOCUMENTED_SUBCOMMANDS)
                # Each command's tag: alone on its line with its argument, or
                # followed by the wide gap before its text.
                tags = re.findall(r"(?m)^       ([a-z]+)(?: \[--[a-z]+\])?(?: \[?name\]?)?(?:$|  )", commands)
                self.assertEqual(tags, DOCUMENTED_SUBCOMMANDS)
                self.assertEqual(re.findall(r"(?m)^       (/\S+|~\S+)$", files), FILES + ["~/.editrc"])
                self.assertEqual(re.findall(r"(?m)^       (\d)\s", statuses), ["0", "1", "2", "3", "4"])
                # SEE ALSO: by section, then by name.
                references = [(int(section), name) for name, section in re.findall(r"([\w.-]+)\((\d)\)", see_also)]
                self.assertEqual(references, sorted(references))
                self.assertGreater(len(references), 5)
