"""What every command answers to a typo or a wrong turn: a name that is not
registered (with the registered name meant, when one is near), logs -n of
no number, add's options given only in part."""

import json

from fixtures import DID_YOU_MEAN, NOT_REGISTERED, record
from sandbox import SandboxTest


class NamesNotRegistered(SandboxTest):
    # (command line before the name, after it, the exit status of the refusal)
    VERBS = [
        (["start"], [], 0), (["stop"], [], 0), (["restart"], [], 0), (["logs"], [], 0),
        (["logs", "-n", "3", "--no-follow"], [], 0), (["remove"], [], 0), (["remove", "--yes"], [], 0),
        (["enable"], [], 0), (["disable"], [], 0), (["check"], [], 0), (["status"], [], 4),
        (["schedule"], [], 0), (["schedule"], ["restart", "*-*-* 05:00"], 0),
    ]

    def test_every_verb_names_the_registered_name_that_is_near(self):
        self.box.write_registry(json.dumps({"alpha": record("c", "e", use_systemd=True), "practice": record("c", "e"),
                                            "東都1": record("c", "e")}))
        # typed, what it is taken for (None: nothing near)
        cases = [("alpah", "alpha"), ("Alpha", "alpha"), ("practise", "practice"), ("東京1", "東都1"),
                 ("beta", None), ("a", None)]
        for before, after, status in self.VERBS:
            for typed, meant in cases:
                with self.subTest(command=before + after, typed=typed):
                    result = self.box.zarv(*before, "--", typed, *after)
                    # The refusal's line as it always was, the answer on a line of its own.
                    expected = NOT_REGISTERED.format(typed) + (DID_YOU_MEAN.format(meant) if meant else "")
                    self.assertRun(result, status, expected)
        self.assertEqual(self.box.stub_calls(), [])

    def test_the_json_forms_stay_as_they_are(self):
        self.box.write_registry(json.dumps({"alpha": record("c", "e")}))
        result = self.box.zarv("status", "--json", "alpah")
        self.assertRun(result, 4)
        self.assertEqual(json.loads(result.stdout), {"name": "alpah", "registered": False})
        result = self.box.zarv("check", "--json", "alpah")
        self.assertEqual(json.loads(result.stdout)["registered"], False)

    def test_a_registered_name_shown_with_its_controls_escaped(self):
        self.box.write_registry(json.dumps({"alpha\x1b[2J": record("c", "e")}))
        self.assertRun(self.box.zarv("start", "alpha\x1b[2"), 0,
                       NOT_REGISTERED.format("alpha\x1b[2") + DID_YOU_MEAN.format("alpha\\x1b[2J"))

    def test_an_empty_registry_has_nothing_to_suggest(self):
        for registry in (None, "{}"):
            with self.subTest(registry=registry):
                if registry:
                    self.box.write_registry(registry)
                self.assertRun(self.box.zarv("stop", "alpha"), 0, NOT_REGISTERED.format("alpha"))


class UsageErrors(SandboxTest):
    def assertUsageError(self, args, error, usage):
        result = self.box.zarv(*args)
        self.assertRun(result, 2, "", f"usage: zarv {usage}\nzarv: error: {error}\n")
        return result

    def test_logs_lines_take_a_whole_number(self):
        self.box.write_registry(json.dumps({"alpha": record("c", "e")}))
        usage = "logs [-h] [-n N] [--no-follow] name"
        not_one = "-n takes a whole number of lines, 0 or more, such as -n 50 ({} is not one)"
        for value, error in [("x", not_one.format("'x'")), ("1.5", not_one.format("'1.5'")),
                             ("-3", not_one.format("'-3'")), ("+3", not_one.format("'+3'")), ("", not_one.format("''")),
                             ("1e3", not_one.format("'1e3'")), ("\x1b[2J", not_one.format("'\\x1b[2J'")),
                             ("9" * 30, f"-n takes a whole number of lines: '{'9' * 30}' is more than can be counted")]:
            # (--lines= with nothing after it is a missing value, as CLI11 says.)
            for form in (["-n", value], *([[f"--lines={value}"]] if value else [])):
                with self.subTest(form=form):
                    result = self.assertUsageError(["logs", "alpha", *form], error, usage)
                    self.assertNotIn(b"range", result.stderr)
        self.assertEqual(self.box.stub_calls(), [])

    def test_add_names_the_options_that_are_missing(self):
        usage = "add [-h] [--name NAME --cfg PATH --entry PATH [--acserver PATH] [--systemd] [--dry-run]] [--json]"
        needs_all = ": a registration from options needs all of --name, --cfg and --entry"
        cases = [
            (["--name", "x", "--cfg", "y"], "--entry is missing" + needs_all),
            (["--name", "x", "--entry", "y", "--systemd"], "--cfg is missing" + needs_all),
            (["--cfg", "c", "--entry", "e"], "--name is missing" + needs_all),
            (["--name", "x"], "--cfg and --entry are missing" + needs_all),
            (["--entry", "e", "--json"], "--name and --cfg are missing" + needs_all),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                self.assertUsageError(["add", *args], error, usage)
