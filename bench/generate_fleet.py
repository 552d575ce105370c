#!/usr/bin/python3
"""Lays out COUNT direct servers under HOME_DIR as a host running a fleet
would have them, and writes their registry to PATH: each server has its own
server_cfg.ini, with ports no other server uses, and entry_list.ini, a
complete game configuration whose content is in HOME_DIR; all run
HOME_DIR/acServer. For timing `check` and `status --all`, which read every
server's files.

usage: generate_fleet.py COUNT PATH HOME_DIR
"""

import json
import os
import sys

CAR = "ks_mazda_mx5_cup"
TRACK = "magione"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[-1])
    count, path, home = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    acserver = os.path.join(home, "acServer")
    os.makedirs(home, exist_ok=True)
    with open(acserver, "w") as out:
        out.write("#!/bin/sh\nexec sleep infinity\n")
    os.chmod(acserver, 0o755)
    # The content every server's configuration names, beside the executable.
    for directory in (f"content/cars/{CAR}", f"content/tracks/{TRACK}"):
        os.makedirs(os.path.join(home, directory), exist_ok=True)
    servers = {}
    for number in range(count):
        name = f"fleet-{number:05d}"
        folder = os.path.join(home, "servers", name, "cfg")
        os.makedirs(folder, exist_ok=True)
        cfg, entry = os.path.join(folder, "server_cfg.ini"), os.path.join(folder, "entry_list.ini")
        base = 10000 + 3 * number
        with open(cfg, "w") as out:
            out.write(f"[SERVER]\nNAME={name}\nCARS={CAR}\nTRACK={TRACK}\nCONFIG_TRACK=\nMAX_CLIENTS=1\n"
                      f"UDP_PORT={base}\nTCP_PORT={base + 1}\nHTTP_PORT={base + 2}\nLOOP_MODE=1\n")
        with open(entry, "w") as out:
            out.write(f"[CAR_0]\nMODEL={CAR}\n")
        servers[name] = {"cfg": cfg, "entry": entry, "acServer": acserver, "use_systemd": False}
    with open(path, "w", encoding="ascii") as out:
        out.write(json.dumps(servers, indent=2, ensure_ascii=True))


if __name__ == "__main__":
    main()
