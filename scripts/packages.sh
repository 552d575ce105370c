# Debian packages the project needs, sourced by install.sh and test.sh.
BUILD_PACKAGES="g++ cmake make pkg-config libcli11-dev libboost-json1.81-dev libedit-dev"
# The static archives that zarv links libedit from (see CMakeLists.txt).
BUILD_PACKAGES="$BUILD_PACKAGES libncurses-dev libbsd-dev libmd-dev"
# Tools the tool calls at run time.
RUNTIME_PACKAGES="procps grep coreutils systemd"
# What the test suite needs besides the build.
TEST_PACKAGES="libgtest-dev googletest python3 util-linux mount"
# The end-to-end box runs these from the machine's root: apt-get fetches
# sudo for it, useradd makes its server user.
TEST_PACKAGES="$TEST_PACKAGES apt passwd"
# The packaging tests: cpack's dependency list (dpkg-shlibdeps), readelf,
# the manual page reader and bash-completion.
TEST_PACKAGES="$TEST_PACKAGES dpkg-dev binutils man-db bash-completion"
# The command-level tests inject system-call errors and signals with strace.
TEST_PACKAGES="$TEST_PACKAGES strace"
# The fuzz pass of the test suite: clang with its libFuzzer and sanitizer runtimes.
FUZZ_PACKAGES="clang-14 libclang-rt-14-dev"
# What the benchmark (bench/run.sh) needs besides the build; not part of the tests.
BENCH_PACKAGES="hyperfine time python3 util-linux mount procps"

install_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
