#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 the zarv developers
# MIT License (see the LICENSE file of zarv)

DOCUMENTATION = r"""
---
module: zarv_server
short_description: Keep one zarv server registered, running and starting at boot as described
version_added: "0.0.1"
description:
  - Registers a dedicated server with C(zarv add) from options, or removes its registration with
    C(zarv remove --yes); starts, stops or restarts it with C(zarv start), C(zarv stop) and
    C(zarv restart); and has a systemd-managed server start at boot or not with C(zarv enable) and
    C(zarv disable). The name always follows C(--), so that a name such as C(--all) or C(-x) is
    taken for a name.
  - It reads what is there with C(zarv status --json -- NAME) and C(zarv add --dry-run --json), and
    reports C(changed) only when something was, or in check mode would be, changed.
  - A registration is replaced whole when any of its settings differ, as C(zarv add) replaces it. A
    registration that is already stored as given is not written again, and systemd is not reloaded.
  - Before it changes anything, it asks zarv what its commands would refuse, in the C(refusals) of
    C(zarv add --dry-run --json), or of C(zarv check --json -- NAME) for a server registered as it
    is. That is a name that systemd can't take, an executable that root does not run or can't
    find, or a direct server asked to start at boot. Such a task fails with the line zarv would
    print, in check mode as in a real run, and nothing is registered or started.
  - A step that zarv refuses or that fails makes the task fail with zarv's own message. A task that
    fails after it changed something (registered the server, say, whose start then failed) reports
    C(changed) all the same.
  - Run it as root (C(become=true)), since zarv changes the registry under /etc/zarv and runs systemctl.
options:
  name:
    description:
      - The server's name, as zarv registers it and as its commands take it.
      - Blanks at either end are refused, since zarv would register the name without them, and so is
        a name that is only blanks.
      - A name that begins with a dash, such as C(--all), is managed as any other.
    type: str
    required: true
  cfg:
    description:
      - The path of the server's C(server_cfg.ini), stored as given.
      - Needed, with I(entry), to register the server; without both the task acts on the server as it
        is registered, and fails if it is not.
    type: str
  entry:
    description:
      - The path of the server's C(entry_list.ini), stored as given.
    type: str
  acserver:
    description:
      - The path of the dedicated server executable. zarv's default executable when not given.
    type: str
  systemd:
    description:
      - Whether systemd manages the server (an instance of zarv's template unit), or zarv starts it
        directly as a background process.
      - A systemd-managed server runs with the template's fixed paths under
        /home/steam/assetto_corsa/servers/NAME/cfg, whatever I(cfg) and I(entry) say.
    type: bool
    default: false
  state:
    description:
      - C(present) registers the server and leaves it running or stopped as it is.
      - C(started) and C(stopped) also start it or stop it when it is not running or running.
      - C(restarted) also restarts it, every time.
      - C(absent) stops the server and removes its registration (C(zarv remove)).
    type: str
    choices: [present, absent, started, stopped, restarted]
    default: present
  enabled:
    description:
      - Whether a systemd-managed server starts at boot. Left as it is when not given.
      - Note that C(zarv start), which C(started) and C(restarted) run, enables the server; with
        C(false) the task disables it afterwards.
      - A direct server never starts at boot, so C(true) fails for one and C(false) changes nothing.
    type: bool
  executable:
    description:
      - The zarv program to run, as a path or a name looked up on the managed host's PATH.
    type: str
    default: zarv
attributes:
  check_mode:
    support: full
    description: Reports what would change and changes nothing; fails where the real run would be refused.
  diff_mode:
    support: full
    description: Shows the registration and the server's running and boot states before and after.
notes:
  - Only the registration is compared, not the contents of the files it names. Change a server's
    C(server_cfg.ini) with M(ansible.builtin.template) or M(ansible.builtin.copy), and have a
    handler restart the server with I(state=restarted).
  - What only happens once the server runs (a server that ends at once, a port that another
    program holds) is not told ahead; check mode can't know it.
requirements:
  - zarv on the managed host, run as root.
author:
  - the zarv developers
"""

EXAMPLES = r"""
- name: A direct server, running, from its own files
  karvelo.zarv.zarv_server:
    name: practice
    cfg: /home/steam/assetto_corsa/servers/practice/cfg/server_cfg.ini
    entry: /home/steam/assetto_corsa/servers/practice/cfg/entry_list.ini
    acserver: /home/steam/assetto_corsa/acServer
    state: started
  become: true

- name: A systemd-managed server that starts at boot
  karvelo.zarv.zarv_server:
    name: league
    cfg: /home/steam/assetto_corsa/servers/league/cfg/server_cfg.ini
    entry: /home/steam/assetto_corsa/servers/league/cfg/entry_list.ini
    systemd: true
    state: started
    enabled: true
  become: true

- name: Keep a registered systemd server down, now and after a reboot
  karvelo.zarv.zarv_server:
    name: league
    state: stopped
    enabled: false
  become: true

- name: Stop a server and remove its registration
  karvelo.zarv.zarv_server:
    name: practice
    state: absent
  become: true
"""

RETURN = r"""
name:
  description: The server's name.
  returned: always
  type: str
  sample: practice
registration:
  description:
    - The server's registration after the task (in check mode, as it would be), as the registry
      holds it; null when it is not registered.
  returned: always
  type: dict
  sample:
    cfg: /home/steam/assetto_corsa/servers/practice/cfg/server_cfg.ini
    entry: /home/steam/assetto_corsa/servers/practice/cfg/entry_list.ini
    acServer: /home/steam/assetto_corsa/acServer
    use_systemd: false
running:
  description: Whether the server runs after the task (in check mode, whether it would).
  returned: always
  type: bool
  sample: true
enabled:
  description:
    - Whether the server starts at boot after the task (in check mode, whether it would); always
      false for a direct server.
  returned: always
  type: bool
  sample: false
commands:
  description: The zarv commands that changed something (in check mode, that would have run).
  returned: always
  type: list
  elements: list
  sample: [["zarv", "start", "--", "practice"]]
"""

import json

from ansible.module_utils.basic import AnsibleModule

# zarv's messages are UTF-8 text; its commands read no other setting.
ENVIRONMENT = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}

# Exit statuses of `zarv status NAME`: running, not running, not registered.
STATUS_EXITS = (0, 3, 4)
# Exit statuses of `zarv check --json`: no error found, an error found.
CHECK_EXITS = (0, 1)


class Zarv(object):
    """Runs zarv on the managed host; a failure ends the task with zarv's
    message, and with whether anything had changed by then."""

    def __init__(self, module, name):
        self.module = module
        self.name = name
        self.program = module.params["executable"]
        if "/" not in self.program:
            self.program = module.get_bin_path(self.program, required=True, opt_dirs=["/usr/local/bin"])
        self.commands = []
        self.changed = False  # a command has changed something
        self.attempted = False  # a command that changes something has run
        self.before = None  # the view before the task, to tell whether a failed step changed it

    def run(self, *args, **kwargs):
        ok = kwargs.get("ok", (0,))
        argv = [self.program] + list(args)
        rc, out, err = self.module.run_command(argv, environ_update=ENVIRONMENT)
        if rc not in ok:
            self.fail(argv, rc, out, err)
        return rc, out

    def fail(self, argv, rc, out, err):
        # zarv says what went wrong in its ❌ lines, or in a diagnostic on
        # standard error.
        refusals = [line for line in out.splitlines() if line.startswith("\u274c")]
        message = "\n".join(refusals + ([err.strip()] if err.strip() else []))
        self.module.fail_json(msg=message or out.strip() or "%s exited with status %d" % (argv[0], rc),
                              rc=rc, cmd=argv, stdout=out, stderr=err, changed=self.changed_by_now())

    def changed_by_now(self):
        """Whether the task has changed anything, a step that failed midway
        included (a start that enabled the unit and then failed): told by
        what the server's view is now. When it can't be told, it may have."""
        if self.changed:
            return True
        if not self.attempted or self.before is None:
            return False
        rc, out, _ = self.module.run_command([self.program, "status", "--json", "--", self.name],
                                             environ_update=ENVIRONMENT)
        try:
            if rc not in STATUS_EXITS:
                return True
            return view_of(json.loads(out)) != self.before
        except ValueError:
            return True

    def document(self, *args, **kwargs):
        rc, out = self.run(*args, **kwargs)
        try:
            return rc, json.loads(out)
        except ValueError:
            self.module.fail_json(msg="zarv %s printed no JSON document" % args[0], stdout=out,
                                  changed=self.changed_by_now())

    def status(self):
        return self.document("status", "--json", "--", self.name, ok=STATUS_EXITS)[1]

    def refusals(self):
        """What zarv's commands would refuse for the server as it is registered."""
        document = self.document("check", "--json", "--", self.name, ok=CHECK_EXITS)[1]
        for server in document.get("servers", []):
            if server.get("name") == self.name:
                return server.get("refusals") or {}
        return {}

    def register(self, args):
        """Runs `zarv add ARGS --json`; its document."""
        self.attempted = True
        document = self.document(*(args + ["--json"]))[1]
        if document["changed"]:
            self.changed = True
        return document

    def change(self, *args):
        """Runs a command that changes something; in check mode only notes it."""
        self.commands.append(["zarv"] + list(args))
        if not self.module.check_mode:
            self.attempted = True
            self.run(*args)
            self.changed = True

    def refuse_ahead(self, verbs, refusals):
        """Fails the task, having changed nothing, when zarv would refuse one
        of `verbs`: with the very line it would print."""
        for verb in verbs:
            if verb in refusals:
                self.module.fail_json(msg=refusals[verb], rc=1, cmd=["zarv", verb, "--", self.name], changed=False)


def registration_of(status):
    """The registration as the registry holds it, from `status --json`."""
    if not status.get("registered"):
        return None
    return {"cfg": status.get("cfg"), "entry": status.get("entry"), "acServer": status.get("acServer"),
            "use_systemd": bool(status.get("systemd_managed"))}


def is_systemd(registration):
    """zarv's test: use_systemd present and truthy."""
    return bool(registration and registration.get("use_systemd"))


def enabled_of(status):
    unit = status.get("unit") or {}
    return bool(status.get("systemd_managed") and unit.get("enabled"))


def view(registration, running, enabled):
    return {"registration": registration, "running": running, "enabled": enabled}


def view_of(status):
    return view(registration_of(status), bool(status.get("running")), enabled_of(status))


def planned_verbs(state, wanted, systemd, running, enabled):
    """The commands that the task runs after the registration: those that
    zarv may refuse."""
    verbs = []
    if state == "started" and not running:
        verbs.append("start")
        enabled = enabled or systemd  # start enables a systemd-managed server
    elif state == "restarted":
        verbs.append("restart")
    if wanted is not None and (not systemd and wanted or systemd and enabled != wanted):
        verbs.append("enable" if wanted else "disable")
    return verbs


def main():
    module = AnsibleModule(
        argument_spec=dict(
            name=dict(type="str", required=True),
            cfg=dict(type="str"),
            entry=dict(type="str"),
            acserver=dict(type="str"),
            systemd=dict(type="bool", default=False),
            state=dict(type="str", default="present",
                       choices=["present", "absent", "started", "stopped", "restarted"]),
            enabled=dict(type="bool"),
            executable=dict(type="str", default="zarv"),
        ),
        required_together=[["cfg", "entry"]],
        supports_check_mode=True,
    )
    params = module.params
    name = params["name"]
    state = params["state"]
    if not name.strip():
        module.fail_json(msg="name %r is empty once blanks are removed, which zarv refuses" % name)
    if name != name.strip():
        module.fail_json(msg="name %r has blanks at an end, which zarv would not register" % name)
    if state == "absent" and params["enabled"] is not None:
        module.fail_json(msg="enabled has no meaning with state=absent")
    if params["cfg"] is None and (params["acserver"] is not None or params["systemd"]):
        module.fail_json(msg="acserver and systemd are part of a registration, which needs cfg and entry")

    zarv = Zarv(module, name)
    status = zarv.status()
    before = view_of(status)
    zarv.before = before

    if state == "absent":
        if status.get("registered"):
            zarv.change("remove", "--yes", "--", name)
        finish(module, zarv, before, view(None, False, False))

    wanted = params["enabled"]
    registration = before["registration"]
    add = None
    if params["cfg"] is not None:
        # zarv takes the word after each of these options as its value, one
        # that begins with a dash included.
        add = ["add", "--name", name, "--cfg", params["cfg"], "--entry", params["entry"]]
        if params["acserver"] is not None:
            add += ["--acserver", params["acserver"]]
        if params["systemd"]:
            add.append("--systemd")
        # What the registration would be, and what zarv would refuse of it,
        # before anything is written.
        document = zarv.document(*(add + ["--json", "--dry-run"]))[1]
        registration = document["after"]
        refusals = document.get("refusals") or {}
    elif registration is None:
        module.fail_json(msg="'%s' is not registered: give cfg and entry to register it" % name)
    else:
        refusals = None

    systemd = is_systemd(registration)
    running = bool(status.get("registered") and status.get("running"))
    enabled = enabled_of(status) if status.get("registered") and systemd else False
    verbs = planned_verbs(state, wanted, systemd, running, enabled)
    if verbs:
        zarv.refuse_ahead(verbs, refusals if refusals is not None else zarv.refusals())

    if add is not None:
        if not module.check_mode:
            document = zarv.register(add)
            status = zarv.status()
        if document["changed"]:
            zarv.commands.append(["zarv"] + add)
        for warning in document.get("warnings", []):
            module.warn(warning)
        running = bool(status.get("registered") and status.get("running"))
        enabled = enabled_of(status) if status.get("registered") and systemd else False

    if state == "started" and not running:
        zarv.change("start", "--", name)
        running = True
        enabled = enabled or systemd  # start enables a systemd-managed server
    elif state == "stopped" and running:
        zarv.change("stop", "--", name)
        running = False
    elif state == "restarted":
        zarv.change("restart", "--", name)
        running = True

    if wanted is not None:
        if not systemd:
            if wanted:
                module.fail_json(msg="'%s' is a direct server: direct servers never start at boot" % name,
                                 changed=zarv.changed_by_now())
        else:
            if not module.check_mode and status.get("registered"):
                enabled = enabled_of(zarv.status())
            if enabled != wanted:
                zarv.change("enable" if wanted else "disable", "--", name)
                enabled = wanted

    if not module.check_mode:
        status = zarv.status()
        registration = registration_of(status) if params["cfg"] is None else registration
        running, enabled = bool(status.get("running")), enabled_of(status)
    finish(module, zarv, before, view(registration, running, enabled))


def finish(module, zarv, before, after):
    changed = zarv.changed or bool(zarv.commands)
    result = dict(changed=changed, name=zarv.name, registration=after["registration"], running=after["running"],
                  enabled=after["enabled"], commands=zarv.commands)
    if module._diff:
        result["diff"] = dict(before=before, after=after, before_header="zarv %s" % zarv.name,
                              after_header="zarv %s" % zarv.name)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
