#!/bin/bash
# Installs what the build and the tests need from Debian, builds, and runs
# the whole test suite. Run as root on Debian 12: the command-level tests
# use private mount and PID namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_packages $BUILD_PACKAGES $RUNTIME_PACKAGES $TEST_PACKAGES $FUZZ_PACKAGES
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test -j "$(nproc)"
ctest --test-dir build/test --output-on-failure

# The same suite once more with AddressSanitizer and UndefinedBehaviorSanitizer,
# all but the end-to-end test on a real systemd (it needs no second run) and
# the Debian package test (a sanitizer build depends on the sanitizers'
# run-time libraries, which no package of the tool would).
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARV_SANITIZE=ON
cmake --build build/asan -j "$(nproc)"
ctest --test-dir build/asan --output-on-failure -E '^(e2e|packaging)$'

# A one-minute libFuzzer pass over the registry reader and writer, starting
# from the seed corpus. New inputs go to a scratch directory; a failing input
# is kept in build/fuzz and the log's tail is shown.
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DZARV_FUZZ=ON -DZARV_SANITIZE=ON
cmake --build build/fuzz -j "$(nproc)" --target registry_fuzz
fuzz_scratch=$(mktemp -d)
trap 'rm -rf "$fuzz_scratch"' EXIT
echo "fuzzing the registry reader and writer for 60 s (log: build/fuzz/fuzz.log)"
if ! build/fuzz/tests/fuzz/registry_fuzz -max_total_time=60 -dict=tests/fuzz/json.dict \
    -artifact_prefix=build/fuzz/ "$fuzz_scratch" tests/fuzz/corpus >build/fuzz/fuzz.log 2>&1; then
  tail -n 60 build/fuzz/fuzz.log
  echo "fuzz pass: FAILED" >&2
  exit 1
fi
grep '^Done ' build/fuzz/fuzz.log
echo "fuzz pass: no fault found"
