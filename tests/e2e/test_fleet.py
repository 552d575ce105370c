"""What fleets of hosts rely on, on the box's real systemd: a server kept down
or brought back at boot by disable and enable, and the Ansible collection,
built, documented and run by Debian's ansible-core against the box itself."""

import json
import os
import re
import shlex
import unittest

import box
from fixtures import CONFIG_FILE, DEFAULT_ACSERVER, TEMPLATE, server_argv, server_record, unit

BOOT = "boot"
BOOT_UNIT = unit(BOOT)
BOOT_ARGV = server_argv(server_record(BOOT, use_systemd=True))

SD = "fleet-sd"
DIRECT = "fleet-direct"
FAILING = "fleet-failing"
# Names that a command line without `--` would take for options.
OPTION_LIKE = (("--all", True), ("-x", False))
COLLECTION_SOURCE = "/opt/zarv-e2e/ansible"
COLLECTION_BUILD = "/root/collection-build"
COLLECTIONS = "/root/.ansible/collections"
MODULE = "karvelo.zarv.zarv_server"
PLAYBOOK = "/root/fleet.yml"
# Ports in the servers' configuration: the box shares the machine's network.
PORT, OTHER_PORT = 47613, 47614
OTHER_DIRECT_CFG = f"/home/steam/assetto_corsa/servers/{DIRECT}/cfg/other_cfg.ini"

# Two servers on the hosts of the inventory: one systemd-managed, starting at
# boot, one direct; their configuration written first. `servers` is started,
# or absent to take both away.
PLAYBOOK_TEXT = f"""
- hosts: all
  connection: local
  gather_facts: false
  vars:
    port: {PORT}
    servers: started
    direct_cfg: /home/steam/assetto_corsa/servers/{DIRECT}/cfg/server_cfg.ini
    game: /home/steam/assetto_corsa
  tasks:
    - name: configuration of the servers
      ansible.builtin.copy:
        dest: "{{{{ item.dest }}}}"
        content: "[SERVER]\\nNAME={{{{ item.name }}}}\\nTCP_PORT={{{{ item.port }}}}\\n"
        owner: steam
        group: steam
        mode: "0644"
      loop:
        - {{ name: {SD}, dest: "{{{{ game }}}}/servers/{SD}/cfg/server_cfg.ini", port: "{{{{ port }}}}" }}
        - {{ name: {DIRECT}, dest: "{{{{ direct_cfg }}}}", port: "{{{{ port | int + 10 }}}}" }}
      when: servers != 'absent'
    - name: systemd-managed server
      {MODULE}:
        name: {SD}
        cfg: "{{{{ game }}}}/servers/{SD}/cfg/server_cfg.ini"
        entry: "{{{{ game }}}}/servers/{SD}/cfg/entry_list.ini"
        systemd: true
        state: "{{{{ servers }}}}"
        enabled: "{{{{ omit if servers == 'absent' else true }}}}"
    - name: direct server
      {MODULE}:
        name: {DIRECT}
        cfg: "{{{{ direct_cfg }}}}"
        entry: "{{{{ game }}}}/servers/{DIRECT}/cfg/entry_list.ini"
        acserver: "{{{{ game }}}}/acServer"
        state: "{{{{ servers }}}}"
"""


def isolate_boot_target():
    """Has systemd go to the target it boots into, as at boot: units it
    wants start, and units it does not want stop."""
    target = box.run("systemctl", "get-default").stdout.strip()
    box.run("systemctl", "isolate", target)


def unit_running_server(unit_name, argv):
    if box.unit_property(unit_name, "ActiveState") != "active":
        return 0
    pid = int(box.unit_property(unit_name, "MainPID"))
    return pid if pid and box.pids_running(argv) == [pid] else 0


# The README's playbook, as written there, and where the box keeps it.
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
README_PLAYBOOK_DIR = "/root/readme-playbook"
# The servers its inventory gives the host it is tried on.
README_HOST = "race1.example.org"
README_SERVERS = {"league": True, "practice": False}
# A name systemd can't take, and a server that ends as soon as it starts.
UNUSABLE = "鈴鹿"
DIES = "fleet-dies"


def tearDownModule():
    # The other files expect the box as it was: no template, nothing of ours
    # registered or enabled.
    for name in (BOOT, SD, DIRECT, FAILING, UNUSABLE, DIES, *README_SERVERS, *(name for name, _ in OPTION_LIKE)):
        box.zarv("remove", "--yes", "--", name)
    box.run("rm", "-f", TEMPLATE)
    box.run("systemctl", "daemon-reload")


class BootStartTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rec = server_record(BOOT, use_systemd=True)
        box.write_file(rec["cfg"], f"[SERVER]\nNAME={BOOT}\n")
        box.write_file(rec["entry"], "[CAR_0]\n")
        result = box.zarv("add", "--name", BOOT, "--cfg", rec["cfg"], "--entry", rec["entry"], "--systemd")
        if result.returncode != 0:
            raise AssertionError(result.stdout + result.stderr)

    def assertSucceeded(self, result, line=None):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        if line:
            self.assertIn(line, result.stdout)

    def test_disable_keeps_a_stopped_server_down_at_boot_and_enable_brings_it_back(self):
        self.assertSucceeded(box.zarv("start", BOOT))
        box.wait_until(lambda: unit_running_server(BOOT_UNIT, BOOT_ARGV), "the server runs")

        # stop alone leaves the unit enabled, so the boot target brings it back.
        self.assertSucceeded(box.zarv("stop", BOOT))
        self.assertEqual(box.unit_property(BOOT_UNIT, "ActiveState"), "inactive")
        isolate_boot_target()
        box.wait_until(lambda: unit_running_server(BOOT_UNIT, BOOT_ARGV), "the boot target starts the server")

        self.assertSucceeded(box.zarv("stop", BOOT))
        self.assertSucceeded(box.zarv("disable", BOOT), f"✅ systemd サーバー '{BOOT}' はブート時に自動起動しません。")
        self.assertEqual(box.unit_property(BOOT_UNIT, "UnitFileState"), "disabled")
        isolate_boot_target()
        self.assertEqual(box.unit_property(BOOT_UNIT, "ActiveState"), "inactive")
        self.assertEqual(box.pids_running(BOOT_ARGV), [])

        self.assertSucceeded(box.zarv("enable", BOOT), f"✅ systemd サーバー '{BOOT}' はブート時に自動起動します。")
        self.assertEqual(box.unit_property(BOOT_UNIT, "UnitFileState"), "enabled")
        # enable does not start it; the next boot does.
        self.assertEqual(box.unit_property(BOOT_UNIT, "ActiveState"), "inactive")
        isolate_boot_target()
        box.wait_until(lambda: unit_running_server(BOOT_UNIT, BOOT_ARGV), "the boot target starts the server")

    def test_a_disabled_unit_stays_down_after_systemd_is_executed_again(self):
        self.assertSucceeded(box.zarv("stop", BOOT))
        self.assertSucceeded(box.zarv("disable", BOOT))
        box.run("systemctl", "daemon-reexec")
        isolate_boot_target()
        self.assertEqual(box.unit_property(BOOT_UNIT, "ActiveState"), "inactive")
        self.assertEqual(box.unit_property(BOOT_UNIT, "UnitFileState"), "disabled")


def recap(output, host="localhost"):
    """The play recap's counts for the box, as `host` of the inventory:
    {'ok': N, 'changed': N, ...}."""
    match = re.search(rf"^{re.escape(host)}\s+:\s+(.*)$", output, re.M)
    if not match:
        raise AssertionError(f"no play recap:\n{output}")
    return {key: int(value) for key, value in re.findall(r"(\w+)=(\d+)", match.group(1))}


def install_collection():
    """Builds the collection and installs it for root, once."""
    if not box.path_exists(f"{COLLECTIONS}/ansible_collections/karvelo/zarv"):
        box.run("rm", "-rf", COLLECTION_BUILD)
        built = box.run("ansible-galaxy", "collection", "build", COLLECTION_SOURCE, "--output-path", COLLECTION_BUILD)
        tarball = re.search(r"(/\S+\.tar\.gz)", built.stdout).group(1)
        box.run("ansible-galaxy", "collection", "install", "--force", "-p", COLLECTIONS, tarball)


def ad_hoc(args, check_mode=False):
    """Runs the module once as an ad-hoc task: (outcome: CHANGED, SUCCESS or
    FAILED, the task's result)."""
    result = box.run("ansible", "localhost", "-i", "localhost,", "-c", "local", "-o",
                     "-e", "ansible_python_interpreter=/usr/bin/python3", "-m", MODULE, "-a", args,
                     *(["--check"] if check_mode else []), check=False)
    match = re.match(r"localhost \| (\w+)!? => (\{.*\})$", result.stdout.strip(), re.S)
    if not match:
        raise AssertionError(result.stdout + result.stderr)
    return match.group(1), json.loads(match.group(2))


class AnsibleCollectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_collection()
        box.write_file(PLAYBOOK, PLAYBOOK_TEXT)
        for name in (SD, DIRECT):
            box.write_file(f"/home/steam/assetto_corsa/servers/{name}/cfg/entry_list.ini", "[CAR_0]\n")

    def playbook(self, *args, status=0):
        result = box.run("ansible-playbook", "-i", "localhost,", "-e", "ansible_python_interpreter=/usr/bin/python3",
                         PLAYBOOK, *args, check=False)
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        return result.stdout

    def ad_hoc(self, args):
        """Runs the module once as an ad-hoc task; its outcome: CHANGED or SUCCESS."""
        outcome, result = ad_hoc(args)
        self.assertIn(outcome, ("CHANGED", "SUCCESS"), result)
        return outcome

    def test_the_documentation_is_complete(self):
        doc = json.loads(box.run("ansible-doc", "--json", MODULE).stdout)[MODULE]
        self.assertEqual(set(doc["doc"]["options"]),
                         {"name", "cfg", "entry", "acserver", "systemd", "state", "enabled", "executable"})
        self.assertEqual(doc["doc"]["options"]["state"]["choices"],
                         ["present", "absent", "started", "stopped", "restarted"])
        self.assertIn(MODULE, doc["examples"])
        self.assertEqual(set(doc["return"]), {"name", "registration", "running", "enabled", "commands"})
        # Debian's ansible-core renders its own markup, and no later one's
        # (V(), O()) is left raw.
        text = box.run("ansible-doc", MODULE).stdout
        self.assertIn("state", text)
        self.assertEqual(re.findall(r"\b[A-Z]\([^)]*\)", text), [], text)
        self.assertIn("`restarted'", text)

    def test_a_playbook_brings_the_servers_up_changes_nothing_again_checks_and_removes(self):
        sd_argv = server_argv(server_record(SD, use_systemd=True))
        direct_record = server_record(DIRECT)
        direct_argv = server_argv(direct_record)

        first = self.playbook()
        self.assertEqual(recap(first)["changed"], 3, first)  # the files, the two servers
        registry = box.read_registry()
        self.assertEqual(registry[SD], server_record(SD, use_systemd=True))
        self.assertEqual(registry[DIRECT], direct_record)
        sd_pid = box.wait_until(lambda: unit_running_server(unit(SD), sd_argv), "the systemd server runs")
        self.assertEqual(box.unit_property(unit(SD), "UnitFileState"), "enabled")
        [direct_pid] = box.wait_until(lambda: box.pids_running(direct_argv), "the direct server runs")

        registry_text = box.read_file(CONFIG_FILE)
        second = self.playbook()
        self.assertEqual(recap(second)["changed"], 0, second)
        self.assertEqual(box.read_file(CONFIG_FILE), registry_text)

        # Check mode with another port and another path: reported with a
        # diff, and nothing touched.
        cfg_text = box.read_file(direct_record["cfg"])
        checked = self.playbook("--check", "--diff", "-e", f"port={OTHER_PORT}", "-e", f"direct_cfg={OTHER_DIRECT_CFG}")
        self.assertEqual(recap(checked)["changed"], 2, checked)  # the files, the direct server
        self.assertIn(f"+TCP_PORT={OTHER_PORT}", checked)
        self.assertIn(f'-        "cfg": "{direct_record["cfg"]}"', checked)
        self.assertIn(f'+        "cfg": "{OTHER_DIRECT_CFG}"', checked)
        self.assertEqual(box.read_file(CONFIG_FILE), registry_text)
        self.assertEqual(box.read_file(direct_record["cfg"]), cfg_text)
        self.assertFalse(box.path_exists(OTHER_DIRECT_CFG))
        self.assertEqual(unit_running_server(unit(SD), sd_argv), sd_pid)
        self.assertEqual(box.pids_running(direct_argv), [direct_pid])

        # One task on its own: down now and at boot, then back.
        for args, outcome in [("name=fleet-sd state=stopped enabled=false", "CHANGED"),
                              ("name=fleet-sd state=stopped enabled=false", "SUCCESS")]:
            self.assertEqual(self.ad_hoc(args), outcome)
        self.assertEqual(box.unit_property(unit(SD), "ActiveState"), "inactive")
        self.assertEqual(box.unit_property(unit(SD), "UnitFileState"), "disabled")
        self.assertEqual(self.ad_hoc("name=fleet-sd state=restarted enabled=false"), "CHANGED")
        box.wait_until(lambda: unit_running_server(unit(SD), sd_argv), "the restarted server runs")
        self.assertEqual(box.unit_property(unit(SD), "UnitFileState"), "disabled")

        removed = self.playbook("-e", "servers=absent")
        self.assertEqual(recap(removed)["changed"], 2, removed)
        registry = box.read_registry()
        self.assertNotIn(SD, registry)
        self.assertNotIn(DIRECT, registry)
        self.assertEqual(box.unit_property(unit(SD), "ActiveState"), "inactive")
        self.assertEqual(box.unit_property(unit(SD), "UnitFileState"), "disabled")
        self.assertTrue(box.wait_until(lambda: not box.pids_running(direct_argv), "the direct server ends"))
        again = self.playbook("-e", "servers=absent")
        self.assertEqual(recap(again)["changed"], 0, again)

    def test_names_that_look_like_options_are_managed_as_names(self):
        for name, systemd in OPTION_LIKE:
            with self.subTest(name=name):
                rec = server_record(name, use_systemd=systemd)
                box.write_file(rec["cfg"], f"[SERVER]\nNAME={name}\n")
                box.write_file(rec["entry"], "[CAR_0]\n")
                argv = server_argv(rec)
                present = f"name={name} cfg={rec['cfg']} entry={rec['entry']} systemd={systemd}"
                self.assertEqual(self.ad_hoc(present + " state=started"), "CHANGED")
                self.assertEqual(box.read_registry()[name], rec)
                if systemd:
                    box.wait_until(lambda: unit_running_server(unit(name), argv), "the systemd server runs")
                else:
                    box.wait_until(lambda: box.pids_running(argv), "the direct server runs")
                # Seen as registered and running: nothing to change.
                self.assertEqual(self.ad_hoc(present + " state=started"), "SUCCESS")
                self.assertEqual(self.ad_hoc(f"name={name} state=absent"), "CHANGED")
                self.assertNotIn(name, box.read_registry())
                box.wait_until(lambda: not box.pids_running(argv), "the server ends")
                self.assertEqual(self.ad_hoc(f"name={name} state=absent"), "SUCCESS")

    def test_failures_carry_zarvs_own_message(self):
        # A direct server asked to start at boot: zarv enable refuses it.
        box.write_file("/root/fail.yml", f"""
- hosts: all
  connection: local
  gather_facts: false
  tasks:
    - {MODULE}:
        name: {FAILING}
        cfg: /nowhere/server_cfg.ini
        entry: /nowhere/entry_list.ini
        enabled: true
""")
        result = box.run("ansible-playbook", "-i", "localhost,", "-e", "ansible_python_interpreter=/usr/bin/python3",
                         "/root/fail.yml", check=False)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn(f"❌ '{FAILING}' は手動サーバーです。手動サーバーはブート時に自動起動しません。", result.stdout)

    def test_check_mode_fails_where_the_real_run_would_and_neither_registers(self):
        rec = server_record(UNUSABLE, use_systemd=True)
        args = f"name={UNUSABLE} cfg={rec['cfg']} entry={rec['entry']} systemd=true state=started"
        refused = box.zarv("add", "--name", UNUSABLE, "--cfg", rec["cfg"], "--entry", rec["entry"], "--systemd",
                           "--dry-run", "--json")
        line = json.loads(refused.stdout)["refusals"]["start"]
        self.assertTrue(line.startswith(f"❌ '{UNUSABLE}' は systemd のインスタンス名にそのまま使えない"), line)
        for check_mode in (True, False):
            with self.subTest(check_mode=check_mode):
                outcome, result = ad_hoc(args, check_mode)
                self.assertEqual((outcome, result["msg"], result["changed"]), ("FAILED", line, False), result)
                self.assertNotIn(UNUSABLE, box.read_registry())

    def test_a_task_that_fails_after_registering_reports_the_change(self):
        rec = server_record(DIES)
        box.write_game_config(rec, DIES, standin="exit_status=1")
        args = f"name={DIES} cfg={rec['cfg']} entry={rec['entry']} state=started"
        # zarv can't tell ahead that the server will end at once: check mode
        # says it would register and start it.
        outcome, result = ad_hoc(args, check_mode=True)
        self.assertEqual((outcome, result["changed"]), ("CHANGED", True), result)
        self.assertNotIn(DIES, box.read_registry())
        outcome, result = ad_hoc(args)
        self.assertEqual((outcome, result["changed"]), ("FAILED", True), result)
        self.assertIn(f"❌ 手動サーバー '{DIES}' は起動直後に終了しました (終了ステータス 1)。", result["msg"])
        self.assertEqual(box.read_registry()[DIES], rec)
        # Registered already: the same task now changes nothing before it fails.
        outcome, result = ad_hoc(args)
        self.assertEqual((outcome, result["changed"]), ("FAILED", False), result)


def readme_files():
    """The files of the README's playbook, as the README gives them: each
    block of its Ansible section that opens with a comment naming a file."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("#### Ansible"):]
    section = section[:section.index("\n### ")]
    files = {}
    for block in re.findall(r"^```(?:yaml|jinja)\n(.*?)^```$", section, re.M | re.S):
        name = re.match(r"(?:# |\{# )([\w.]+)", block)
        if name:
            files[name.group(1)] = block
    commands = re.findall(r"^```sh\n(.*?)^```$", section, re.M | re.S)[-1].splitlines()
    local = re.search(r"`(--limit [^`]+ -c local)`", section)
    return files, commands, local


class ReadmePlaybookTest(unittest.TestCase):
    """The README's playbook, its inventory and its templates as written
    there, run as the README says on the one host of it that is the box."""

    @classmethod
    def setUpClass(cls):
        install_collection()
        cls.files, cls.commands, local = readme_files()
        if set(cls.files) != {"inventory.yml", "servers.yml", "server_cfg.ini.j2", "entry_list.ini.j2"}:
            raise AssertionError(f"the README's playbook files: {sorted(cls.files)}")
        cls.local = shlex.split(local.group(1)) if local else []
        if cls.local != ["--limit", README_HOST, "-c", "local"]:
            raise AssertionError(f"the README's way to run it on the host itself: {cls.local}")
        box.run("rm", "-rf", README_PLAYBOOK_DIR)
        for name, text in cls.files.items():
            box.write_file(f"{README_PLAYBOOK_DIR}/{name}", text)
        for name in README_SERVERS:
            box.zarv("remove", "--yes", "--", name)
            box.run("rm", "-rf", f"/home/steam/assetto_corsa/servers/{name}")

    @classmethod
    def tearDownClass(cls):
        for name in README_SERVERS:
            box.zarv("remove", "--yes", "--", name)
            box.run("rm", "-rf", f"/home/steam/assetto_corsa/servers/{name}")

    def readme_command(self, check_mode, *extra):
        """Runs the README's command (check mode or not) on the box itself."""
        [command] = [line for line in self.commands if ("--check" in line) == check_mode]
        words = shlex.split(command) + self.local + list(extra)
        result = box.run("env", "-C", README_PLAYBOOK_DIR, *words, check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return recap(result.stdout, README_HOST)

    def servers_running(self):
        """Each README server's process ID while it runs, else 0."""
        pids = {}
        for name, systemd in README_SERVERS.items():
            argv = server_argv(server_record(name, use_systemd=systemd))
            if systemd:
                pids[name] = unit_running_server(unit(name), argv)
            else:
                pids[name] = (box.pids_running(argv) or [0])[0]
        return pids

    def all_running(self):
        """The process IDs of servers_running once every one runs, else None."""
        pids = self.servers_running()
        return pids if all(pids.values()) else None

    def test_the_playbook_as_written_makes_the_servers_check_clean_and_running(self):
        # Check mode first, on a host that has nothing of it yet.
        checked = self.readme_command(True)
        self.assertGreater(checked["changed"], 0)
        for name in README_SERVERS:
            self.assertNotIn(name, box.read_registry() if box.path_exists(CONFIG_FILE) else {})
            self.assertFalse(box.path_exists(f"/home/steam/assetto_corsa/servers/{name}"))

        # The directories, the files and the servers; none restarted.
        self.assertEqual(self.readme_command(False)["changed"], 3)
        registry = box.read_registry()
        for name, systemd in README_SERVERS.items():
            with self.subTest(name=name):
                self.assertEqual(registry[name], server_record(name, use_systemd=systemd))
                for directory in ("", "/cfg", "/logs"):
                    owner = box.run("stat", "-c", "%U:%G", f"/home/steam/assetto_corsa/servers/{name}{directory}")
                    self.assertEqual(owner.stdout.strip(), "steam:steam", directory)
                # Every setting check looks for is there and fine: no error.
                checked = box.zarv("check", "--", name)
                self.assertEqual(checked.returncode, 0, checked.stdout)
                self.assertIn("✅ ゲーム設定: TRACK=magione, 車種 2, MAX_CLIENTS=2, [CAR_N] 2 個。", checked.stdout)
        pids = box.wait_until(self.all_running, "the README's servers run")
        self.assertEqual(box.unit_property(unit("league"), "UnitFileState"), "enabled")

        self.assertEqual(self.readme_command(False)["changed"], 0)
        self.assertEqual(self.readme_command(True)["changed"], 0)
        self.assertEqual(self.servers_running(), pids)

        # Other files: each server's written anew (one task, as the recap
        # counts tasks), and each server restarted (another).
        self.assertEqual(self.readme_command(False, "-e", "track=other_track")["changed"], 2)

        def restarted():
            now = self.all_running()
            return now and all(now[name] != pids[name] for name in now)
        box.wait_until(restarted, "the README's servers run again, restarted")
