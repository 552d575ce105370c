#!/bin/sh
# Runs inside the booted box and prepares it as the administrator of a game
# server host would: sudo, logrotate, ansible-core and node_exporter from
# Debian's packages with a mail transfer agent (msmtp-mta), zarv's logrotate
# rule, its metrics units and the timer and service templates of schedules
# (disabled), and its alert units (the template's drop-in, zarv-notify@.service,
# the generator), where the install script puts them, the user steam, and
# the dedicated server executable (here a stand-in) at its fixed place.
set -eu
PAYLOAD=/opt/zarv-e2e
GAME_DIR=/home/steam/assetto_corsa

# No package starts a service while it is installed: the metrics tests start
# node_exporter on a loopback port of their own.
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 0755 /usr/sbin/policy-rc.d
DEBIAN_FRONTEND=noninteractive dpkg -i "$PAYLOAD"/debs/*.deb >/dev/null
rm /usr/sbin/policy-rc.d
systemctl disable --quiet prometheus-node-exporter.service
UNITS=/usr/local/lib/systemd/system
mkdir -p "$UNITS"
for service in "$PAYLOAD"/units/*.service.in; do
  unit=${service##*/}
  sed 's|@ZARV@|/usr/local/bin/zarv|' "$service" >"$UNITS/${unit%.in}"
done
install -m 0644 "$PAYLOAD"/units/*.timer "$UNITS/"
install -D -m 0644 "$PAYLOAD/zarv.conf" "$UNITS/assettocorsa@.service.d/zarv.conf"
install -D -m 0755 "$PAYLOAD/zarv-restart-mode.generator" /usr/local/lib/systemd/system-generators/zarv-restart-mode
install -D -m 0644 "$PAYLOAD/zarv.1" /usr/local/share/man/man1/zarv.1
systemctl daemon-reload
# logrotate's daily timer goes off: the tests rotate when they mean to.
systemctl mask --now --quiet logrotate.timer
install -m 0644 "$PAYLOAD/zarv.logrotate" /etc/logrotate.d/zarv
# The box's /home is empty: an account the machine already has gets its
# home made here.
id steam >/dev/null 2>&1 || useradd --create-home --shell /bin/bash steam
[ -d /home/steam ] || install -d -o steam -g steam -m 0700 /home/steam
install -d -o steam -g steam "$GAME_DIR"
install -o steam -g steam -m 0755 "$PAYLOAD/acserver_standin" "$GAME_DIR/acServer"
