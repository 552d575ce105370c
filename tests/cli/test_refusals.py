"""What the verbs refuse, told ahead: `refusals` of add --json (with or
without --dry-run) and of check --json is the very line each verb prints
as it refuses, and the verb then changes nothing."""

import json
import os
import shutil

from fixtures import DIRECT_NO_BOOT, server_argv, server_record, unusable_name
from sandbox import STANDIN, SandboxTest

VERBS = ("start", "restart", "enable", "disable")
# A directory that every user may change, without the sticky bit: root runs
# nothing from it.
OPEN_DIR = "/etc/open-to-all"


class RefusalsToldAhead(SandboxTest):
    def told(self, name, rec):
        """The refusals as add --dry-run --json tells them for `rec`, and as
        check --json tells them once it is registered (they must agree)."""
        args = ["--name", name, "--cfg", rec["cfg"], "--entry", rec["entry"], "--acserver", rec["acServer"]]
        if rec["use_systemd"]:
            args.append("--systemd")
        ahead = json.loads(self.box.zarv("add", *args, "--dry-run", "--json").stdout)["refusals"]
        self.box.write_registry(json.dumps({name: rec}))
        checked = json.loads(self.box.zarv("check", "--json", "--", name).stdout)["servers"][0]["refusals"]
        self.assertEqual(ahead, checked)
        return checked

    def said(self, verb, name):
        """The line the verb refused with: its ❌ line, or its diagnostic."""
        result = self.box.zarv(verb, "--", name)
        self.assertEqual(result.returncode, 1, result)
        refused = [line for line in result.stdout.decode().splitlines() if line.startswith("❌")]
        refused += result.stderr.decode().splitlines()
        self.assertEqual(len(refused), 1, result)
        return refused[0]

    def test_each_refusal_told_is_the_line_the_verb_prints(self):
        os.makedirs(OPEN_DIR, exist_ok=True)
        shutil.copy(STANDIN, f"{OPEN_DIR}/acServer")
        os.chmod(OPEN_DIR, 0o777)
        os.chmod(f"{OPEN_DIR}/acServer", 0o755)
        cases = [
            # label, name, record, the verbs refused
            ("a name systemd can't take", "鈴鹿", server_record("鈴鹿", use_systemd=True), VERBS),
            ("an executable others can change", "open", server_record("open", f"{OPEN_DIR}/acServer"), VERBS),
            ("an executable that is not there", "gone", server_record("gone", "/nowhere/acServer"), VERBS),
        ]
        for label, name, rec, verbs in cases:
            with self.subTest(label):
                self.box.clear_stub_calls()
                refusals = self.told(name, rec)
                self.assertEqual(sorted(refusals), sorted(verbs))
                for verb in verbs:
                    self.assertEqual(self.said(verb, name), refusals[verb], verb)
                self.assertEqual(self.box.sudo_calls(), [])
                self.assertEqual(self.box.processes_running(server_argv(rec)), [])
        self.assertEqual(self.told("gone", server_record("gone", "/nowhere/acServer"))["start"],
                         "zarv: error: cannot run /nowhere/acServer: No such file or directory")
        self.assertEqual(self.told("鈴鹿", server_record("鈴鹿", use_systemd=True))["enable"],
                         f"❌ {unusable_name('鈴鹿')}")

    def test_what_runs_has_only_its_boot_start_refused(self):
        rec = server_record("alpha", "/etc/racing/acServer")
        os.makedirs("/etc/racing", exist_ok=True)
        shutil.copy(STANDIN, rec["acServer"])
        self.assertEqual(self.told("alpha", rec), {"enable": DIRECT_NO_BOOT.format("alpha").rstrip("\n"),
                                                   "disable": DIRECT_NO_BOOT.format("alpha").rstrip("\n")})
        self.assertEqual(self.told("beta", server_record("beta", use_systemd=True)), {})
