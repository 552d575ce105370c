"""Version screen, help, usage errors and how names reach the handlers."""

import json

from fixtures import DID_YOU_MEAN, NOT_REGISTERED, VERSION_SCREEN, record, unit
from sandbox import JOURNAL_ENDS, SandboxTest

SUBCOMMANDS = ["add", "list", "status", "start", "stop", "logs", "remove", "restart", "check", "enable", "disable"]


class VersionAndHelp(SandboxTest):
    def test_no_subcommand_and_the_version_option_print_the_version_screen(self):
        for args in ([], ["--version"]):
            with self.subTest(args=args):
                self.assertRun(self.box.zarv(*args), 0, VERSION_SCREEN)

    def test_help_and_usage_errors_share_one_usage_line(self):
        for args in ([], ["status"], ["logs"], ["list"]):
            with self.subTest(args=args):
                help_first = self.box.zarv(*args, "--help").stdout.decode().splitlines()[0]
                error_first = self.box.zarv(*args, "--bogus").stderr.decode().splitlines()[0]
                self.assertTrue(help_first.startswith("usage: zarv"), help_first)
                self.assertEqual(help_first, error_first)

    def test_help_lists_the_subcommands_in_table_order(self):
        for option in ("-h", "--help"):
            result = self.box.zarv(option)
            self.assertRun(result, 0)
            text = result.stdout.decode()
            self.assertIn("zarv", text)
            self.assertIn("Karvelo", text)
            positions = [text.index("\n  " + name + " ") for name in SUBCOMMANDS]
            self.assertEqual(positions, sorted(positions), text)

    def test_every_subcommand_has_help(self):
        for name in SUBCOMMANDS:
            for option in ("-h", "--help"):
                result = self.box.zarv(name, option)
                self.assertRun(result, 0)
                text = result.stdout.decode()
                self.assertIn("zarv " + name, text)
                self.assertEqual("positional arguments:\n  name " in text, name not in ("add", "list"), text)
        self.assertEqual(self.box.stub_calls(), [])


class UsageErrors(SandboxTest):
    def test_usage_errors_exit_2_with_usage_and_error_lines(self):
        # Registered under every name the arguments could be mistaken for, so a
        # handler that ran would be seen in the stub log or on standard output.
        self.box.write_registry(json.dumps({n: record("c", "e", use_systemd=True)
                                            for n in ["a", "b", "-x", "--bogus", "version"]}))
        cases = [
            ["foo"], ["version"], ["-x"], ["start"], ["stop"], ["logs"], ["remove"], ["restart"],
            ["remove", "a", "b"], ["check", "a", "b"],
            ["start", "a", "b"], ["list", "x"], ["status", "x", "y"], ["add", "x"],
            ["start", "-x"], ["stop", "--bogus", "a"], ["list", "--bogus"],
            ["enable"], ["disable"], ["enable", "a", "b"], ["disable", "--yes", "a"], ["remove", "--json", "a"],
            ["add", "--name", "a"], ["add", "--json"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = self.box.zarv(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 2, lines)
                self.assertTrue(lines[0].startswith("usage: zarv"), lines)
                self.assertTrue(lines[1].startswith("zarv: error: "), lines)
        self.assertEqual(self.box.stub_calls(), [])


class Names(SandboxTest):
    def test_names_reach_the_handler_exactly_as_given(self):
        # alpha is systemd-managed: a name matched to it loosely (by prefix or
        # as a pattern) would run systemctl or journalctl, as the stubs record.
        names = ["my server", "サーバー", "", "-x", "--help", "list", " padded ", "a.*", "alph"]
        self.box.write_registry(json.dumps({"other": record("c", "e"), "alpha": record("c", "e", use_systemd=True)}))
        for name in names:
            with self.subTest(name=name):
                args = ["--", name] if name.startswith("-") else [name]
                # Only told as the name meant, never taken for it.
                meant = DID_YOU_MEAN.format("alpha") if name == "alph" else ""
                for command in ("start", "stop", "logs", "remove", "restart", "check", "status"):
                    result = self.box.zarv(command, *args)
                    self.assertRun(result, 4 if command == "status" else 0, NOT_REGISTERED.format(name) + meant)
        self.assertEqual(self.box.stub_calls(), [])

    def test_a_registered_name_with_spaces_is_matched_with_them(self):
        self.box.write_registry(json.dumps({"my server": record("c", "e", use_systemd=True)}))
        self.assertRun(self.box.zarv("stop", "my server"), 0, stderr=None)
        self.assertEqual(self.box.stub_calls(),
                         [["sudo", "systemctl", "stop", unit("my server")], ["systemctl", "stop", unit("my server")]])
        self.assertRun(self.box.zarv("stop", "my"), 0, NOT_REGISTERED.format("my"))

    def test_every_verb_takes_a_registered_name_after_double_dash(self):
        # systemd-managed on the stubs: each verb's calls show which unit it acted on.
        names = ["--all", "-x", "--help", "--"]
        self.box.write_registry(json.dumps({name: record("c", "e", use_systemd=True) for name in names}))
        for name in names:
            u = unit(name)
            # (command line before `--`, what sudo ran)
            cases = [
                (["start"], [["systemctl", "enable", u], ["systemctl", "start", u]]),
                (["stop"], [["systemctl", "stop", u]]),
                (["restart"], [["systemctl", "restart", u]]),
                (["enable"], [["systemctl", "enable", u]]),
                (["disable"], [["systemctl", "disable", u]]),
                (["logs", "-n", "1", "--no-follow"], [["journalctl", "-u", u, "-n", "1", "--no-pager"]]),
                (["status", "--json"], []),
                (["check", "--json"], []),
                (["remove", "--yes"], [["systemctl", "disable", "--now", u]]),
            ]
            for args, calls in cases:
                with self.subTest(name=name, command=args[0]):
                    self.box.clear_stub_calls()
                    # The stub journalctl ends at once (JOURNAL_ENDS), as --no-follow asks.
                    result = self.box.zarv(*args, "--", name, env=self.box.env(**JOURNAL_ENDS))
                    self.assertNotEqual(result.returncode, 2, result)
                    self.assertNotIn(b"\xe2\x9d\x8c", result.stdout)
                    self.assertEqual(self.box.sudo_calls(), [["sudo", *call] for call in calls])
                    if args[0] == "status":
                        self.assertEqual((json.loads(result.stdout)["name"], json.loads(result.stdout)["registered"]),
                                         (name, True))
                    if args[0] == "check":
                        self.assertEqual([s["name"] for s in json.loads(result.stdout)["servers"]], [name])
            self.assertNotIn(name, json.loads(self.box.read_registry()))
