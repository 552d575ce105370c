#!/bin/bash
# Benchmarks zarv: start-up, `list` and `add` on generated registries of
# 1,000 to 100,000 servers, and peak memory; prints the figures, their ratios
# and PASS/MISS per target. Run as root on Debian 12 (it uses a private mount
# namespace, so the machine's /etc and /home are never touched).
#
# usage: bench/run.sh                 builds zarv as scripts/install.sh does
#                                      (build/release) and measures it
#        ZARV_BIN=PATH bench/run.sh   measures another zarv binary
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_packages $BUILD_PACKAGES $BENCH_PACKAGES
if [ -z "${ZARV_BIN:-}" ]; then
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build build/release -j "$(nproc)" --target zarv >/dev/null
  ZARV_BIN=build/release/zarv
fi

echo "machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p'), $(free -h | awk '/^Mem:/ {print $2}') RAM"
work=$(mktemp -d /tmp/zarv-bench.XXXXXX)
ZARV_HOST_MOUNT_NS=$(readlink /proc/self/ns/mnt)
export ZARV_HOST_MOUNT_NS
status=0
unshare --mount --propagation private -- bash bench/measure.sh "$(realpath "$ZARV_BIN")" "$work" || status=$?
rmdir "$work"
exit "$status"
