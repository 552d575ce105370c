#!/bin/bash
# Installs what the build and the tests need from Debian, builds, and runs
# the whole test suite. Run as root on Debian 12: the command-level tests
# use private mount and PID namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_packages $BUILD_PACKAGES $RUNTIME_PACKAGES $TEST_PACKAGES
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test -j "$(nproc)"
ctest --test-dir build/test --output-on-failure
