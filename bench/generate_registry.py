#!/usr/bin/python3
"""Writes a registry of COUNT servers to PATH, laid out as zarv writes it.

Names and paths look like a real host's: a third of the names are Japanese
(circuit and team names), the rest ASCII; each server keeps its two ini files
in its own directory under the steam user's game folder; some use another
acServer build; about half are managed by systemd. The same COUNT always
gives the same file.

usage: generate_registry.py COUNT PATH
"""

import json
import random
import sys

ASCII_WORDS = ["alpha", "bravo", "suzuka", "fuji", "monza", "spa", "imola", "nords",
               "league", "practice", "endurance", "drift", "gt3", "f1", "club", "night"]
JAPANESE_WORDS = ["鈴鹿", "富士", "筑波", "岡山", "もてぎ", "オートポリス", "耐久", "練習",
                  "ドリフト", "サーキット", "リーグ", "夜間", "初心者", "上級者", "チーム"]
GAME_DIR = "/home/steam/assetto_corsa"
OTHER_BUILDS = [GAME_DIR + "/acServer", "/opt/assetto_corsa/acServer",
                "/home/steam/ac_builds/1.16.4/acServer"]


def server_name(rng, number):
    if number % 3 == 0:
        words = rng.sample(JAPANESE_WORDS, 2)
        return f"{words[0]}{words[1]}サーバー{number:06d}"
    words = rng.sample(ASCII_WORDS, 2)
    return f"{words[0]}-{words[1]}-{number:06d}"


def server_record(rng, name):
    folder = f"{GAME_DIR}/servers/{name}/cfg"
    return {
        "cfg": f"{folder}/server_cfg.ini",
        "entry": f"{folder}/entry_list.ini",
        "acServer": rng.choice(OTHER_BUILDS) if rng.random() < 0.2 else GAME_DIR + "/acServer",
        "use_systemd": rng.random() < 0.5,
    }


def registry(count):
    rng = random.Random(count)
    servers = {}
    for number in range(count):
        name = server_name(rng, number)
        servers[name] = server_record(rng, name)
    return servers


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    count, path = int(sys.argv[1]), sys.argv[2]
    # indent=2 with ASCII-only output is the tool's own layout: `\u` escapes
    # in lower-case hex, ", " between members, no line feed at the end.
    with open(path, "w", encoding="ascii") as out:
        out.write(json.dumps(registry(count), indent=2, ensure_ascii=True))


if __name__ == "__main__":
    main()
