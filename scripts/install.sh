#!/bin/bash
# Installs from Debian what zarv needs to build and to run (sudo, systemd,
# procps, libedit, bash-completion) and logrotate, builds zarv and installs
# it (default prefix /usr/local), with its logrotate rule in
# /etc/logrotate.d, the one place logrotate reads, and in
# /usr/local/lib/systemd/system the metrics units (zarv-metrics.service and
# .timer), the templates that run schedules (zarv-restart@, zarv-stop@ and
# zarv-start@, each a .service and a .timer), all left disabled, and the
# failure alerts: the template's drop-in (assettocorsa@.service.d/zarv.conf:
# the start limit and OnFailure=) and zarv-notify@.service there, and the
# generator zarv-restart-mode in /usr/local/lib/systemd/system-generators.
# Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_packages $BUILD_PACKAGES $RUNTIME_PACKAGES $SUDO_PACKAGES $LOGROTATE_PACKAGES
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DZARV_LOGROTATE_DIR=/etc/logrotate.d
cmake --build build/release -j "$(nproc)"
cmake --install build/release --strip
# systemd learns of the units, which stay disabled until the administrator
# enables the metrics timer, and `zarv schedule` a schedule's timer; and of
# the drop-in, which every server's unit takes from now on (each running
# server at its next start).
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload
fi
