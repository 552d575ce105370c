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
  - A step that zarv refuses or that fails makes the task fail with zarv's own message.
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
      - Needed, with O(entry), to register the server; without both the task acts on the server as it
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
        /home/steam/assetto_corsa/servers/NAME/cfg, whatever O(cfg) and O(entry) say.
    type: bool
    default: false
  state:
    description:
      - V(present) registers the server and leaves it running or stopped as it is.
      - V(started) and V(stopped) also start it or stop it when it is not running or running.
      - V(restarted) also restarts it, every time.
      - V(absent) stops the server and removes its registration (C(zarv remove)).
    type: str
    choices: [present, absent, started, stopped, restarted]
    default: present
  enabled:
    description:
      - Whether a systemd-managed server starts at boot. Left as it is when not given.
      - Note that C(zarv start), which V(started) and V(restarted) run, enables the server; with
        V(false) the task disables it afterwards.
      - A direct server never starts at boot, so V(true) fails for one and V(false) changes nothing.
    type: bool
  executable:
    description:
      - The zarv program to run, as a path or a name looked up on the managed host's PATH.
    type: str
    default: zarv
attributes:
  check_mode:
    support: full
    description: Reports what would change and changes nothing.
  diff_mode:
    support: full
    description: Shows the registration and the server's running and boot states before and after.
notes:
  - Only the registration is compared, not the contents of the files it names. Change a server's
    C(server_cfg.ini) with M(ansible.builtin.template) or M(ansible.builtin.copy), and have a
    handler restart the server with O(state=restarted).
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


class Zarv(object):
    """Runs zarv on the managed host; a failure ends the task with zarv's message."""

    def __init__(self, module):
        self.module = module
        self.program = module.params["executable"]
        if "/" not in self.program:
            self.program = module.get_bin_path(self.program, required=True, opt_dirs=["/usr/local/bin"])
        self.commands = []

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
                              rc=rc, cmd=argv, stdout=out, stderr=err)

    def document(self, *args, **kwargs):
        rc, out = self.run(*args, **kwargs)
        try:
            return rc, json.loads(out)
        except ValueError:
            self.module.fail_json(msg="zarv %s printed no JSON document" % args[0], stdout=out)

    def status(self, name):
        return self.document("status", "--json", "--", name, ok=STATUS_EXITS)[1]

    def change(self, *args):
        """Runs a command that changes something; in check mode only notes it."""
        self.commands.append(["zarv"] + list(args))
        if not self.module.check_mode:
            self.run(*args)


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

    zarv = Zarv(module)
    status = zarv.status(name)
    before = view(registration_of(status), bool(status.get("running")), enabled_of(status))
    changed = False

    if state == "absent":
        if status.get("registered"):
            zarv.change("remove", "--yes", "--", name)
            changed = True
        after = view(None, False, False)
        finish(module, zarv, name, changed, before, after)

    registration = before["registration"]
    if params["cfg"] is not None:
        # zarv takes the word after each of these options as its value, one
        # that begins with a dash included.
        args = ["add", "--name", name, "--cfg", params["cfg"], "--entry", params["entry"]]
        if params["acserver"] is not None:
            args += ["--acserver", params["acserver"]]
        if params["systemd"]:
            args.append("--systemd")
        args.append("--json")
        if module.check_mode:
            args.append("--dry-run")
        document = zarv.document(*args)[1]
        for warning in document.get("warnings", []):
            module.warn(warning)
        registration = document["after"]
        if document["changed"]:
            changed = True
            zarv.commands.append(["zarv"] + [arg for arg in args if arg not in ("--json", "--dry-run")])
            if not module.check_mode:
                status = zarv.status(name)
        elif before["registration"] is None:
            # Unchanged but not seen by status: registered meanwhile.
            status = zarv.status(name)
    elif registration is None:
        module.fail_json(msg="'%s' is not registered: give cfg and entry to register it" % name)

    systemd = is_systemd(registration)
    running = bool(status.get("registered") and status.get("running"))
    enabled = enabled_of(status) if status.get("registered") and systemd else False

    if state == "started" and not running:
        zarv.change("start", "--", name)
        changed, running = True, True
        enabled = enabled or systemd  # start enables a systemd-managed server
    elif state == "stopped" and running:
        zarv.change("stop", "--", name)
        changed, running = True, False
    elif state == "restarted":
        zarv.change("restart", "--", name)
        changed, running = True, True

    wanted = params["enabled"]
    if wanted is not None:
        if not systemd:
            if wanted:
                if status.get("registered") and not status.get("systemd_managed"):
                    zarv.run("enable", "--", name)  # refused, with zarv's message; changes nothing
                module.fail_json(msg="'%s' is a direct server: direct servers never start at boot" % name)
        else:
            if not module.check_mode and status.get("registered"):
                enabled = enabled_of(zarv.status(name))
            if enabled != wanted:
                zarv.change("enable" if wanted else "disable", "--", name)
                changed, enabled = True, wanted

    if not module.check_mode:
        status = zarv.status(name)
        registration = registration_of(status) if params["cfg"] is None else registration
        running, enabled = bool(status.get("running")), enabled_of(status)
    finish(module, zarv, name, changed, before, view(registration, running, enabled))


def finish(module, zarv, name, changed, before, after):
    result = dict(changed=changed, name=name, registration=after["registration"], running=after["running"],
                  enabled=after["enabled"], commands=zarv.commands)
    if module._diff:
        result["diff"] = dict(before=before, after=after, before_header="zarv %s" % name,
                              after_header="zarv %s" % name)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
