"""disable: keep a systemd-managed server from starting at boot, on a stubbed
systemctl; direct servers and names systemd can't take are refused."""

from fixtures import DID_YOU_MEAN, DIRECT_NO_BOOT, NOT_REGISTERED, BootStartRegistry, unit
from sandbox import SandboxTest

DISABLED = "✅ systemd サーバー '{}' はブート時に自動起動しません。\n"


class BootStart(BootStartRegistry, SandboxTest):
    def test_disable(self):
        cases = [
            # verb, name, environment, status, stdout, sudo calls
            ("disable", "alpha", {}, 0, DISABLED.format("alpha"), [["disable", unit("alpha")]]),
            ("disable", "alpha", {"ZARV_STUB_FAIL": "disable=5"}, 1,
             "❌ systemctl disable に失敗しました (終了ステータス 5)。\n", [["disable", unit("alpha")]]),
            ("disable", "direct", {}, 1, DIRECT_NO_BOOT.format("direct"), []),
            ("disable", "alph", {}, 0, NOT_REGISTERED.format("alph") + DID_YOU_MEAN.format("alpha"), []),
        ]
        for verb, name, env, status, stdout, calls in cases:
            with self.subTest(verb=verb, name=name, env=env):
                self.box.clear_stub_calls()
                result = self.box.zarv(verb, name, env=self.box.env(**env))
                # systemctl's standard output is discarded; its errors are shown.
                self.assertRun(result, status, stdout, None)
                self.assertNotIn(b"out", result.stdout)
                self.assertEqual([call[1:] for call in self.box.sudo_calls()],
                                 [["systemctl", *call] for call in calls])
