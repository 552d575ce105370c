"""restart: systemd-managed servers (stubbed systemctl) and direct servers
(real stand-ins). A server that ends at once is tried in test_start.py
(EarlyEnd, SystemdWatch), one that does not stop in test_stop.py (Stopping)."""

import json

from fixtures import DEFAULT_ACSERVER, NOT_REGISTERED, record, server_argv, server_record, unit
from sandbox import SandboxTest


class Restart(SandboxTest):
    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.records = {"alpha": record("c", "e", use_systemd=True), "my server": record("c", "e", use_systemd=True),
                        "a": server_record("a")}
        self.box.write_registry(json.dumps(self.records))

    def test_systemd_managed(self):
        cases = [
            ("alpha", {}, 0, "🔄 systemd サーバー 'alpha' を再起動します...\nsystemctl restart: out\n"
                             "✅ 再起動要求を systemd に送信しました。\n", [["restart", unit("alpha")]]),
            ("alpha", {"ZARV_STUB_FAIL": "restart=5"}, 1,
             "🔄 systemd サーバー 'alpha' を再起動します...\n❌ systemctl restart に失敗しました (終了ステータス 5)。\n",
             [["restart", unit("alpha")]]),
            ("my server", {}, 1, None, []),
            ("nobody", {}, 0, NOT_REGISTERED.format("nobody"), []),
        ]
        for name, env, status, stdout, calls in cases:
            with self.subTest(name=name, env=env):
                self.box.clear_stub_calls()
                result = self.box.zarv("restart", name, env=self.box.env(**env))
                self.assertEqual(result.returncode, status, result)
                if stdout is None:
                    self.assertTrue(result.stdout.decode().startswith(f"❌ '{name}' は systemd の"), result.stdout)
                else:
                    self.assertEqual(result.stdout.decode(), stdout)
                self.assertEqual([c[2:] for c in self.box.sudo_calls()], calls)

    def test_direct_server_is_replaced_by_a_new_process(self):
        expected = "🔄 手動サーバー 'a' を再起動中...\n✅ 手動サーバーを再起動しました。\n"
        # Not running: it is started, and the line says so.
        self.assertRun(self.box.zarv("restart", "a"), 0,
                       "🔄 手動サーバー 'a' を再起動中...\n✅ 手動サーバーは稼働していなかったため、起動しました。\n")
        [first] = self.box.wait_for_process(server_argv(self.records["a"]))
        self.assertRun(self.box.zarv("restart", "a"), 0, expected)
        self.assertTrue(self.box.wait_until_gone(first))
        [second] = self.box.wait_for_process(server_argv(self.records["a"]))
        self.assertNotEqual(first, second)
        self.assertEqual(self.box.processes_running(server_argv(self.records["a"])), [second])
