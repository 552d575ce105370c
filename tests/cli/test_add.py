"""The add dialogue: prompts, answers, the unit template and the stored record."""

import json
import os
import stat
import subprocess

from fixtures import (BANNER, CONFIG_DIR, CONFIG_FILE, DEFAULT_ACSERVER, PROMPTS, RELOADED, TEMPLATE, TEMPLATE_CREATED,
                      answers, python_text, record, registered)
from sandbox import ZARV, SandboxTest

DIALOGUE = BANNER + "".join(PROMPTS)
TEMPLATE_TEXT = """[Unit]
Description=Assetto Corsa Dedicated Server (%i)
After=network.target

[Service]
User=steam
WorkingDirectory=/home/steam/assetto_corsa
ExecStart=/home/steam/assetto_corsa/acServer \\
    -c /home/steam/assetto_corsa/servers/%i/cfg/server_cfg.ini \\
    -e /home/steam/assetto_corsa/servers/%i/cfg/entry_list.ini
Restart=on-failure
RestartSec=5
StandardOutput=journal
StandardError=journal

[Install]
WantedBy=multi-user.target
"""
CREATING = "🧩 systemd テンプレートが存在しないため作成します...\n"
RELOAD_OUT = "systemctl daemon-reload: out\n"


class Dialogue(SandboxTest):
    def add(self, *lines, status=0, **kwargs):
        result = self.box.zarv("add", input=answers(*lines), **kwargs)
        self.assertEqual(result.returncode, status, result)
        return result

    def registry(self):
        return json.loads(self.box.read_registry())

    def test_direct_registration_prints_the_dialogue_and_stores_the_record(self):
        result = self.add("alpha", "/c/server_cfg.ini", "/c/entry_list.ini", "/opt/ac/acServer", "")
        self.assertRun(result, 0, DIALOGUE + registered("alpha", False))
        self.assertEqual(self.box.read_registry(), python_text(
            {"alpha": record("/c/server_cfg.ini", "/c/entry_list.ini", "/opt/ac/acServer")}).encode())
        self.assertEqual(self.box.stub_calls(), [])
        self.assertFalse(os.path.exists(TEMPLATE))
        self.assertEqual(stat.S_IMODE(os.stat(CONFIG_FILE).st_mode), 0o644)

    def test_first_systemd_registration_installs_the_template_and_reloads_twice(self):
        result = self.add("beta", "c", "e", "", "y")
        self.assertRun(result, 0, DIALOGUE + CREATING + RELOAD_OUT + TEMPLATE_CREATED + RELOAD_OUT + RELOADED
                       + registered("beta", True), None)
        with open(TEMPLATE) as f:
            self.assertEqual(f.read(), TEMPLATE_TEXT)
        reload = ["sudo", "systemctl", "daemon-reload"]
        self.assertEqual(self.box.sudo_calls(), [reload, reload])
        self.assertEqual(self.registry(), {"beta": record("c", "e", DEFAULT_ACSERVER, True)})

        self.box.clear_stub_calls()
        result = self.add("gamma", "c", "e", "", "Y")
        self.assertEqual(result.stdout.decode(), DIALOGUE + RELOAD_OUT + RELOADED + registered("gamma", True))
        self.assertEqual(self.box.sudo_calls(), [reload])

    def test_an_existing_template_is_never_overwritten(self):
        with open(TEMPLATE, "w") as f:
            f.write("# edited by hand\n")
        result = self.add("x", "c", "e", "", "y")
        self.assertNotIn("🧩", result.stdout.decode())
        with open(TEMPLATE) as f:
            self.assertEqual(f.read(), "# edited by hand\n")

    def test_answers_are_trimmed_by_unicode_white_space(self):
        self.add("\u3000 名前 \t", "\u00a0/c a/cfg.ini\r", "  /e.ini  ", " \u3000\t ", "n")
        self.assertEqual(self.registry(), {"名前": record("/c a/cfg.ini", "/e.ini", DEFAULT_ACSERVER, False)})

    def test_systemd_answer(self):
        cases = {"y": True, "Y": True, " y ": True, "\u3000y\t": True,
                 "yes": False, "n": False, "": False, "Ｙ": False, "y y": False}
        for answer, managed in cases.items():
            with self.subTest(answer=answer):
                self.add("s", "c", "e", "/a", answer)
                self.assertIs(self.registry()["s"]["use_systemd"], managed)

    def test_reregistering_keeps_the_place_and_other_records_members(self):
        self.box.write_registry(json.dumps({
            "first": dict(record("c1", "e1"), note="hand-edited", ports=[9600, 8081]),
            "second": record("c2", "e2", "/a2", True),
            "third": {"cfg": "c3", "entry": "e3", "acServer": "a3", "use_systemd": None, "x": 1.5},
        }))
        self.add("second", "new c", "new e", "", "")
        self.add("", "ce", "ee", "", "")
        self.assertEqual(self.box.read_registry(), python_text({
            "first": dict(record("c1", "e1"), note="hand-edited", ports=[9600, 8081]),
            "second": record("new c", "new e"),
            "third": {"cfg": "c3", "entry": "e3", "acServer": "a3", "use_systemd": None, "x": 1.5},
            "": record("ce", "ee"),
        }).encode())

    def test_the_registry_is_read_only_after_the_questions(self):
        process = subprocess.Popen([ZARV, "add"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.box.env(), cwd=self.box.scratch)
        process.stdin.write(answers("late", "c", "e", "").encode())
        process.stdin.flush()
        # Wait until the last prompt is on screen, then change the file under it.
        shown = b""
        while not shown.endswith(PROMPTS[-1].encode()):
            shown += os.read(process.stdout.fileno(), 4096)
        self.box.write_registry(json.dumps({"meanwhile": record("c", "e")}))
        out, err = process.communicate(b"n\n", timeout=60)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(list(self.registry()), ["meanwhile", "late"])

    def test_end_of_input_at_any_prompt_stores_nothing(self):
        full = ["n", "c", "e", "", "y"]
        for given in range(5):
            with self.subTest(answers=given):
                result = self.box.zarv("add", input=answers(*full[:given]))
                self.assertFailedCleanly(result)
                # The last prompt's line is ended before the diagnostic.
                self.assertEqual(result.stdout.decode(), BANNER + "".join(PROMPTS[:given + 1]) + "\n")
                self.assertFalse(os.path.exists(CONFIG_DIR))
                self.assertFalse(os.path.exists(TEMPLATE))
                self.assertEqual(self.box.stub_calls(), [])

    def test_a_last_answer_without_line_feed_counts(self):
        result = self.box.zarv("add", input="n\nc\ne\n\ny")
        self.assertEqual(result.returncode, 0, result)
        self.assertTrue(self.registry()["n"]["use_systemd"])

    def test_an_answer_that_is_not_utf8_stores_nothing(self):
        self.box.write_registry("{}")
        for position in range(5):
            with self.subTest(position=position):
                lines = [b"n", b"c", b"e", b"", b"y"]
                lines[position] = b"\xff\xfe" + lines[position]
                result = self.box.zarv("add", input=b"\n".join(lines) + b"\n")
                self.assertFailedCleanly(result)
                self.assertEqual(self.box.read_registry(), b"{}")
                self.assertFalse(os.path.exists(TEMPLATE))

    def test_a_failed_reload_is_a_warning_and_the_record_is_stored(self):
        result = self.add("w", "c", "e", "", "y", env=self.box.env(ZARV_STUB_FAIL="daemon-reload=1"))
        out = result.stdout.decode()
        self.assertEqual(out.count("⚠️ systemd のリロードに失敗しました (終了ステータス 1)。\n"), 2, out)
        self.assertNotIn(RELOADED, out)
        self.assertTrue(out.endswith(registered("w", True)), out)
        self.assertTrue(self.registry()["w"]["use_systemd"])

    def test_no_sudo_leaves_the_registry_unchanged(self):
        self.box.write_registry("{}")
        result = self.add("z", "c", "e", "", "y", status=1, env=self.box.env_without_programs())
        self.assertFailedCleanly(result)
        self.assertEqual(self.box.read_registry(), b"{}")

    def test_an_existing_files_permission_bits_are_kept(self):
        self.box.write_registry("{}")
        os.chmod(CONFIG_FILE, 0o600)
        self.add("p", "c", "e", "", "")
        self.assertEqual(stat.S_IMODE(os.stat(CONFIG_FILE).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(CONFIG_DIR)), ["servers.json", "servers.json.lock"])
