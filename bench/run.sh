#!/bin/bash
# Benchmarks zarv: start-up, `list` and `add` on generated registries of
# 1,000 to 100,000 servers, and peak memory; then the views on a busy host
# (direct servers that bind their ports among 2,000 other processes) against
# `ss -tulpn`. Prints the figures, their ratios and PASS/MISS per target.
# Run as root on Debian 12: it works in private namespaces (mount; mount, PID
# and network for the busy host), so the machine's /etc, /home, /run, ports
# and processes are never touched, and all it starts ends with them.
#
# usage: bench/run.sh                 builds zarv as scripts/install.sh does
#                                      (build/release) and measures it
#        ZARV_BIN=PATH bench/run.sh   measures another zarv binary
#        ZARV_STANDIN=PATH            the stand-in server (by default built
#                                      from tests/support into build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086  # the lists are split into package names
install_packages $BUILD_PACKAGES $BENCH_PACKAGES
if [ -z "${ZARV_BIN:-}" ]; then
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build build/release -j "$(nproc)" --target zarv >/dev/null
  ZARV_BIN=build/release/zarv
fi
if [ -z "${ZARV_STANDIN:-}" ]; then
  mkdir -p build/bench
  g++ -std=c++17 -O2 -o build/bench/acserver_standin tests/support/acserver_standin.cpp
  ZARV_STANDIN=build/bench/acserver_standin
fi

echo "machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p'), $(free -h | awk '/^Mem:/ {print $2}') RAM"
work=$(mktemp -d /tmp/zarv-bench.XXXXXX)
ZARV_HOST_MOUNT_NS=$(readlink /proc/self/ns/mnt)
ZARV_HOST_NET_NS=$(readlink /proc/self/ns/net)
export ZARV_HOST_MOUNT_NS ZARV_HOST_NET_NS
status=0
unshare --mount --propagation private -- bash bench/measure.sh "$(realpath "$ZARV_BIN")" "$work" || status=$?
# The busy host's script is PID 1 of its namespace: everything it starts ends
# when it does (--kill-child ends it if this script is killed).
unshare --mount --propagation private --pid --net --fork --mount-proc --kill-child -- \
  bash bench/busy_host.sh "$(realpath "$ZARV_BIN")" "$(realpath "$ZARV_STANDIN")" "$work" || status=$?
rmdir "$work"
exit "$status"
