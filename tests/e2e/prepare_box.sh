#!/bin/sh
# Runs inside the booted box and prepares it as the administrator of a game
# server host would: sudo from Debian's package, the user steam, and the
# dedicated server executable (here a stand-in) at its fixed place.
set -eu
PAYLOAD=/opt/zarv-e2e
GAME_DIR=/home/steam/assetto_corsa

dpkg -i "$PAYLOAD"/sudo_*.deb >/dev/null
id steam >/dev/null 2>&1 || useradd --create-home --shell /bin/bash steam
install -d -o steam -g steam "$GAME_DIR"
install -o steam -g steam -m 0755 "$PAYLOAD/acserver_standin" "$GAME_DIR/acServer"
