"""enable: have a systemd-managed server start at boot, on a stubbed
systemctl; direct servers and names systemd can't take are refused."""

from fixtures import DIRECT_NO_BOOT, NOT_REGISTERED, BootStartRegistry, unit, unusable_name
from sandbox import SandboxTest

ENABLED = "✅ systemd サーバー '{}' はブート時に自動起動します。\n"


class BootStart(BootStartRegistry, SandboxTest):
    def test_enable(self):
        cases = [
            # verb, name, environment, status, stdout, sudo calls
            ("enable", "alpha", {}, 0, ENABLED.format("alpha"), [["enable", unit("alpha")]]),
            # A status of 1, sudo's own for a refusal, has sudo asked whether it would run it.
            ("enable", "alpha", {"ZARV_STUB_FAIL": "enable=1"}, 1,
             "❌ systemctl enable に失敗しました (終了ステータス 1)。\n",
             [["enable", unit("alpha")], ["-n", "-l", "systemctl", "enable", unit("alpha")]]),
            ("enable", "direct", {}, 1, DIRECT_NO_BOOT.format("direct"), []),
            ("enable", "bad name", {}, 1, "❌ " + unusable_name("bad name") + "\n", []),
            ("enable", "", {}, 0, NOT_REGISTERED.format(""), []),
        ]
        for verb, name, env, status, stdout, calls in cases:
            with self.subTest(verb=verb, name=name, env=env):
                self.box.clear_stub_calls()
                result = self.box.zarv(verb, name, env=self.box.env(**env))
                # systemctl's standard output is discarded; its errors are shown.
                self.assertRun(result, status, stdout, None)
                self.assertNotIn(b"out", result.stdout)
                self.assertEqual([call[1:] for call in self.box.sudo_calls()],
                                 [call if call[0] == "-n" else ["systemctl", *call] for call in calls])
