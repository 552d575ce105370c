"""What every command that needs root's rights runs through sudo (systemctl's
verbs, add's reload), on the stubs: a program that fails is one ❌ line
naming it and exit 1, and a refusal of sudo's own says that root's rights
are needed. sudo ends with 1 when it refuses, as a program may too: only
then is it asked, without a prompt, whether it would run that command line.
The journal that logs follows through sudo is tried in test_logs.py."""

import json
import os

from fixtures import (CONFIG_FILE, SYSTEMD_REMOVING, SYSTEMD_RESTARTING, SYSTEMD_STARTING, SYSTEMD_STOPPING, TEMPLATE,
                      TEMPLATE_TEXT, record, server_record, unit)
from sandbox import SandboxTest, file_state

REFUSED = "❌ {} には root の権限が必要ですが、sudo が実行を拒否しました。{}\n"
FAILED = "❌ {} に失敗しました (終了ステータス {})。{}\n"
NOT_REGISTERED_AGAIN = "登録は変更していません。"
ALPHA = unit("alpha")


class ThroughSudo(SandboxTest):
    def setUp(self):
        super().setUp()
        self.box.write_registry(json.dumps({"alpha": record("c", "e", use_systemd=True)}))
        os.makedirs(os.path.dirname(TEMPLATE), exist_ok=True)
        with open(TEMPLATE, "w") as f:
            f.write(TEMPLATE_TEXT)
        beta = server_record("beta", use_systemd=True)
        self.add = ["add", "--name", "beta", "--cfg", beta["cfg"], "--entry", beta["entry"], "--systemd"]

    def test_a_failure_and_a_refusal_are_told_apart_in_every_verb(self):
        # (command line, what it prints before the step, the failing step as
        #  sudo gets it, the word its stub fails on, what the ❌ line ends with)
        verbs = [
            (["start", "alpha"], SYSTEMD_STARTING.format("alpha"), ["systemctl", "enable", ALPHA], "enable", ""),
            (["stop", "alpha"], SYSTEMD_STOPPING.format("alpha"), ["systemctl", "stop", ALPHA], "stop", ""),
            (["restart", "alpha"], SYSTEMD_RESTARTING.format("alpha"), ["systemctl", "restart", ALPHA], "restart", ""),
            (["remove", "--yes", "alpha"], SYSTEMD_REMOVING.format("alpha"),
             ["systemctl", "disable", "--now", ALPHA], "disable", ""),
            (["enable", "alpha"], "", ["systemctl", "enable", ALPHA], "enable", ""),
            (["disable", "alpha"], "", ["systemctl", "disable", ALPHA], "disable", ""),
            (self.add, "", ["systemctl", "daemon-reload"], "daemon-reload", NOT_REGISTERED_AGAIN),
        ]
        for args, head, call, word, tail in verbs:
            step = " ".join(call[:-1] if call[-1] == ALPHA else call)
            asked = ["sudo", "-n", "-l", *call]
            # (label, environment, the ❌ line, what sudo was given)
            outcomes = [
                ("sudo refuses", {"ZARV_STUB_SUDO_REFUSES": "1"}, REFUSED.format(step, tail), [["sudo", *call], asked]),
                ("fails with sudo's own status", {"ZARV_STUB_FAIL": f"{word}=1"}, FAILED.format(step, 1, tail),
                 [["sudo", *call], asked]),
                ("fails with another status", {"ZARV_STUB_FAIL": f"{word}=4"}, FAILED.format(step, 4, tail),
                 [["sudo", *call]]),
            ]
            for label, env, line, calls in outcomes:
                with self.subTest(args[0], outcome=label):
                    before = file_state(CONFIG_FILE)
                    self.box.clear_stub_calls()
                    result = self.box.zarv(*args, env=self.box.env(**env))
                    self.assertRun(result, 1, head + line, None)
                    self.assertEqual(self.box.sudo_calls(), calls)
                    # Nothing after the failed step, and the registry as it was.
                    self.assertNotIn(b"\xe2\x9c\x85", result.stdout)
                    self.assertEqual(file_state(CONFIG_FILE), before)
