#!/bin/bash
# Installs the build dependencies from Debian, builds zarv and installs it
# (default prefix /usr/local). Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_packages $BUILD_PACKAGES $RUNTIME_PACKAGES
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/release -j "$(nproc)"
cmake --install build/release
