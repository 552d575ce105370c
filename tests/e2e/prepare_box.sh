#!/bin/sh
# Runs inside the booted box and prepares it as the administrator of a game
# server host would: sudo, logrotate and ansible-core from Debian's packages, zarv's
# logrotate rule, the user steam, and the dedicated server executable (here
# a stand-in) at its fixed place.
set -eu
PAYLOAD=/opt/zarv-e2e
GAME_DIR=/home/steam/assetto_corsa

dpkg -i "$PAYLOAD"/debs/*.deb >/dev/null
# logrotate's daily timer goes off: the tests rotate when they mean to.
systemctl mask --now --quiet logrotate.timer
install -m 0644 "$PAYLOAD/zarv.logrotate" /etc/logrotate.d/zarv
id steam >/dev/null 2>&1 || useradd --create-home --shell /bin/bash steam
install -d -o steam -g steam "$GAME_DIR"
install -o steam -g steam -m 0755 "$PAYLOAD/acserver_standin" "$GAME_DIR/acServer"
