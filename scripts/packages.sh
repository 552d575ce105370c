# shellcheck shell=bash disable=SC2034  # sourced: the lists are used by its callers
# Debian packages the project needs, sourced by install.sh and test.sh.
# libedit-dev for the line editor's declarations (zarv loads libedit2 when
# the dialogue runs on a terminal), libcurl4-openssl-dev and libsystemd-dev
# for those of libcurl and the journal (zarv loads libcurl4 and libsystemd0
# when it sends an alert); dpkg-dev for dpkg-buildflags, which gives the
# hardening flags of the build.
BUILD_PACKAGES="g++ cmake make pkg-config libcli11-dev libboost-json1.81-dev libedit-dev libcurl4-openssl-dev"
BUILD_PACKAGES="$BUILD_PACKAGES libsystemd-dev dpkg-dev"
# What the tool runs or loads at run time, and the completion framework that
# loads its bash completion.
RUNTIME_PACKAGES="procps grep coreutils systemd libedit2 libcurl4 libsystemd0 bash-completion"
# sudo, which the tool runs for systemctl and journalctl, is named apart: the
# tests never use the machine's sudo (they stub it, and the end-to-end box
# installs Debian's sudo inside itself only), so only install.sh installs it.
SUDO_PACKAGES="sudo"
# logrotate, which rotates direct servers' logs with the rule that install.sh
# puts in /etc/logrotate.d, is installed by install.sh only as well: the
# end-to-end box installs Debian's logrotate inside itself.
LOGROTATE_PACKAGES="logrotate"
# What the test suite needs besides the build.
TEST_PACKAGES="libgtest-dev googletest python3 util-linux mount"
# The end-to-end box runs these from the machine's root: apt-get fetches
# sudo for it, useradd makes its server user.
TEST_PACKAGES="$TEST_PACKAGES apt passwd"
# The packaging tests: cpack's dependency list (dpkg-shlibdeps), readelf,
# the manual page reader and bash-completion; Debian's package checker
# (lintian) and hardening-check (devscripts); the two manual page checkers
# (mandoc -Tlint, and groff -ww from groff-base).
TEST_PACKAGES="$TEST_PACKAGES dpkg-dev binutils man-db bash-completion lintian devscripts mandoc groff-base"
# The command-level tests inject system-call errors and signals with strace,
# and put a key in root's session keyring with libkeyutils (through ctypes).
TEST_PACKAGES="$TEST_PACKAGES strace libkeyutils1"
# The fuzz pass of the test suite: clang with its libFuzzer and sanitizer runtimes.
FUZZ_PACKAGES="clang-14 libclang-rt-14-dev"
# What the benchmark (bench/run.sh) needs besides the build; not part of the tests.
# iproute2 for ss, which the busy-host figures are measured against.
BENCH_PACKAGES="hyperfine time python3 util-linux mount procps iproute2"

install_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  export DEBIAN_FRONTEND=noninteractive
  # Another apt run (a second build on the machine) may hold dpkg's lock:
  # wait for it rather than fail.
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
}
