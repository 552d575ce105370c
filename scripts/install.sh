#!/bin/bash
# Installs from Debian what zarv needs to build and to run (sudo, systemd,
# procps, libedit, bash-completion), builds zarv and installs it (default
# prefix /usr/local). Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_packages $BUILD_PACKAGES $RUNTIME_PACKAGES $SUDO_PACKAGES
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/release -j "$(nproc)"
cmake --install build/release --strip
