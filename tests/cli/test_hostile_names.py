"""Hostile server names through every command: registered with `zarv add`,
then listed, started, stopped and followed. No shell ever interprets a name,
each command acts on that one server only, and the registry stays JSON that
Python reads back with the exact names."""

import json
import os
import re
import unicodedata

from fixtures import (CONFIG_FILE, DEFAULT_ACSERVER, DIRECT_STARTED, DIRECT_STARTING, DIRECT_STOPPED,
                      DIRECT_STOPPING, FOLLOWING_JOURNAL, NO_LOG, NOT_REGISTERED, NOT_SYSTEMD, SYSTEMD_STARTING,
                      SYSTEMD_STOPPING, TEMPLATE, add_answers, python_text, record, registered, server_argv, unit)
from sandbox import JOURNAL_ENDS, SandboxTest, file_state, is_alive

# Each would leave its file behind if any shell ever ran it.
INJECTIONS = {
    "$(touch /home/pwned-dollar)": "/home/pwned-dollar",
    "`touch /home/pwned-backtick`": "/home/pwned-backtick",
    "x; touch /home/pwned-semicolon #": "/home/pwned-semicolon",
    "x' || touch /home/pwned-quote || '": "/home/pwned-quote",
}
# (typed answer, stored name). Answers are trimmed, so blanks alone are the empty name.
NAMES = [("   ", ""), *[(n, n) for n in (
    "-x", "-", "--", ".", ".*", "*", "[", "/", "../x", "a'b", 'a"b', "a\\b", "%i %n",
    "\x01\x08\x1b[31m\x7fx\ty\rz", "サーバー　１", "🚀", "x", "x" * 100_000, *INJECTIONS)]]
STORED = [stored for _, stored in NAMES]


def usable_by_systemd(name):
    """systemd takes the name verbatim as the template's instance."""
    return re.fullmatch(r"[A-Za-z0-9:_.\\@-]+", name) is not None and len(unit(name).encode()) <= 255


def has_control_characters(text):
    return any(unicodedata.category(c) == "Cc" for c in text)


def hostile_record(index, name, use_systemd):
    """The record of the index-th name. A direct server's paths hold the name
    too (shortened), so the direct stop's command-line pattern meets the same
    characters; control characters are left to UnprintablePaths below."""
    folder = f"/srv/{index}"
    if not use_systemd:
        folder += "/" + ("" if has_control_characters(name) else name[:40])
    return record(f"{folder}/server_cfg.ini", f"{folder}/entry_list.ini", use_systemd=use_systemd)


def listing(registry):
    blocks = [f" - {name}\n    CFG: {r['cfg']}\n    ENTRY: {r['entry']}\n    AC: {r['acServer']}\n"
              f"    systemd管理: {'はい' if r['use_systemd'] else 'いいえ'}\n\n" for name, r in registry.items()]
    return "登録済みサーバー一覧:\n\n" + "".join(blocks)


class HostileNames(SandboxTest):
    def register(self, records):
        """Registers every name through the dialogue, then checks the file."""
        for (typed, stored), rec in zip(NAMES, records.values()):
            result = self.box.zarv("add", input=add_answers(
                typed, rec["cfg"], rec["entry"], "", "y" if rec["use_systemd"] else ""))
            self.assertRun(result, 0, stderr=None)
            self.assertTrue(result.stdout.decode().endswith(registered(stored, rec["use_systemd"])), stored[:80])
        text = self.box.read_registry()
        self.assertEqual(text, python_text(records).encode())
        self.assertEqual(list(json.loads(text)), STORED)
        self.assertRun(self.box.zarv("list"), 0, listing(records))

    def tearDown(self):
        for name, path in INJECTIONS.items():
            self.assertFalse(os.path.exists(path), f"a shell ran {name!r}")

    def zarv(self, command, name, **kwargs):
        return self.box.zarv(command, "--", name, **kwargs)

    def test_direct_servers(self):
        self.box.install_standin(DEFAULT_ACSERVER)
        records = {stored: hostile_record(i, stored, use_systemd=False) for i, stored in enumerate(STORED)}
        self.register(records)

        pids = {}
        for name, rec in records.items():
            self.assertRun(self.zarv("start", name), 0, DIRECT_STARTING.format(name) + DIRECT_STARTED)
            [pids[name]] = self.box.wait_for_process(server_argv(rec))

        # Names are compared exactly: blanks are not the empty name.
        self.assertRun(self.zarv("stop", "   "), 0, NOT_REGISTERED.format("   "))
        for name in STORED:
            self.assertRun(self.zarv("logs", name), 0, NOT_SYSTEMD.format(name) + NO_LOG)
            self.assertRun(self.zarv("stop", name), 0, DIRECT_STOPPING.format(name) + DIRECT_STOPPED)
            self.assertTrue(self.box.wait_until_gone(pids.pop(name)), f"{name[:80]!r} still runs")
            ended = [other[:80] for other, pid in pids.items() if not is_alive(pid)]
            self.assertEqual(ended, [], f"stopping {name[:80]!r} ended others")
        # A direct stop only looks (systemctl show, no sudo) for a unit of the
        # same name that an earlier systemd registration left, and only for
        # names systemd takes verbatim.
        shown = [call[-1] for call in self.box.stub_calls() if call[:2] == ["systemctl", "show"]]
        self.assertEqual(shown, [unit(name) for name in STORED if usable_by_systemd(name)])
        self.assertEqual([call for call in self.box.stub_calls() if call[:2] != ["systemctl", "show"]], [])

    def test_systemd_managed_servers(self):
        records = {stored: hostile_record(i, stored, use_systemd=True) for i, stored in enumerate(STORED)}
        self.register(records)
        template = file_state(TEMPLATE)
        registry = file_state(CONFIG_FILE)

        cases = [("start", {}, ["enable", "start"], SYSTEMD_STARTING),
                 ("stop", {}, ["stop"], SYSTEMD_STOPPING),
                 ("logs", JOURNAL_ENDS, None, FOLLOWING_JOURNAL)]
        self.assertEqual([n for n in STORED if usable_by_systemd(n)], ["-x", "-", "--", ".", "a\\b", "x"])
        for name in STORED:
            for command, extra_env, verbs, first_line in cases:
                self.box.clear_stub_calls()
                result = self.zarv(command, name, env=self.box.env(**extra_env))
                if command == "start" and not usable_by_systemd(name):
                    # systemd would escape the name, and the unit would look for files that don't exist.
                    self.assertRun(result, 1, stderr=b"")
                    self.assertTrue(result.stdout.decode().startswith(f"❌ '{name}' は systemd の"), name[:80])
                    self.assertEqual(self.box.stub_calls(), [])
                    continue
                self.assertRun(result, 0, stderr=None)
                self.assertTrue(result.stdout.decode().startswith(first_line.format(name)), name[:80])
                if verbs is None:
                    argv = ["journalctl", "-u", unit(name), "-f"]
                    self.assertEqual(self.box.stub_calls(), [["sudo", *argv], argv])
                else:
                    expected = []
                    for verb in verbs:
                        expected += [["sudo", "systemctl", verb, unit(name)], ["systemctl", verb, unit(name)]]
                    # start also watches the unit, through systemctl show of the same name.
                    calls = self.box.stub_calls()
                    self.assertEqual([c for c in calls if c[1] != "show"], expected, name[:80])
                    self.assertTrue(all(c[-1] == unit(name) for c in calls), name[:80])
        self.assertEqual(file_state(TEMPLATE), template)
        self.assertEqual(file_state(CONFIG_FILE), registry)


class UnprintablePaths(SandboxTest):
    """A command line with characters a terminal can't print (control
    characters always; every non-ASCII byte when the locale is not UTF-8):
    a direct stop must still reach such a server rather than report success
    while it keeps running."""

    def test_stop_reaches_servers_whose_paths_hold_unprintable_characters(self):
        self.box.install_standin(DEFAULT_ACSERVER)
        cases = [("control characters", "/srv/\x01\x1b[31m\tx/server_cfg.ini", self.box.env()),
                 ("Japanese with LANG unset", "/srv/サーバー/server_cfg.ini",
                  {k: v for k, v in self.box.env().items() if k != "LANG"})]
        for label, cfg, env in cases:
            with self.subTest(label):
                rec = {"cfg": cfg, "entry": "/srv/entry_list.ini", "acServer": DEFAULT_ACSERVER}
                self.box.write_registry(json.dumps({"s": rec}))
                self.assertRun(self.box.zarv("start", "s", env=env), 0)
                [pid] = self.box.wait_for_process(server_argv(rec))
                self.assertRun(self.box.zarv("stop", "s", env=env), 0)
                self.assertTrue(self.box.wait_until_gone(pid), f"{label}: the server still runs")
