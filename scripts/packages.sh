# Debian packages the project needs, sourced by install.sh and test.sh.
BUILD_PACKAGES="g++ cmake make pkg-config libcli11-dev libboost-json1.81-dev libedit-dev"
# Tools the tool calls at run time.
RUNTIME_PACKAGES="procps grep coreutils systemd"
# What the test suite needs besides the build.
TEST_PACKAGES="libgtest-dev googletest python3 util-linux mount"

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
