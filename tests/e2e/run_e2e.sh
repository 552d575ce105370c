#!/bin/bash
# Runs the end-to-end tests against a throwaway systemd: boots a box
# (boot_box.sh) in private mount, PID, UTS and network namespaces (the box
# has its own loopback, which its systemd brings up, and no other network,
# so that the ports its servers hold are its own) over an overlay of
# this machine's root, prepares it as an administrator would
# (prepare_box.sh), runs the test_*.py cases against it, and takes the box
# down on every way out. One box at a time on a machine.
#
# Usage: run_e2e.sh PYTHON
# Environment: ZARV_BIN, ZARV_STANDIN (built programs) and ZARV_E2E_WORK (a
# directory this run may keep files in, such as the Debian packages
# downloaded for the box); ZARV_E2E_TESTS, a file pattern that picks some of
# the test_*.py files (all of them when unset).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
# The helper modules the test suites share live with the command-level tests.
SHARED=$(cd "$HERE/../cli" && pwd)
PYTHON=$1
: "${ZARV_BIN:?}" "${ZARV_STANDIN:?}" "${ZARV_E2E_WORK:?}"

LOCK_FILE=/run/lock/zarv-e2e-box.lock
LOCK_WAIT_SECONDS=3000
BOOT_WAIT_SECONDS=180
# Directory of the box in each cgroup hierarchy, at the top of each.
CGROUP_NAME=zarv-e2e-box

box_base=""
unshare_pid=""
box_pid=""

say() { printf 'e2e: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}

in_box() {
  nsenter -t "$box_pid" -a -r -w -- /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"
}

take_lock() {
  mkdir -p "$(dirname "$LOCK_FILE")"
  exec 9>"$LOCK_FILE"
  flock -w "$LOCK_WAIT_SECONDS" 9 || die "another end-to-end box is still running"
}

# Debian's packages that the box installs in itself only: sudo, logrotate
# with the one library of it that this machine may lack, and node_exporter,
# which reads the metrics file that zarv-metrics.service writes.
BOX_PACKAGES=(sudo logrotate libpopt0 prometheus-node-exporter)
# Debian's packages that the box installs with every dependency this machine
# lacks (the box is an overlay of its root): ansible-core, which runs the
# collection's module against the box itself, and msmtp-mta, the mail
# transfer agent whose sendmail hands the alerts' mail to an SMTP server
# (the tests' own, on loopback).
BOX_PACKAGES_WITH_DEPENDENCIES=(ansible-core msmtp-mta)

# The packages that installing these on this machine would add, as apt
# works them out without installing anything: the packages themselves and
# the dependencies missing here; nothing when they are installed already.
missing_with_dependencies() {
  local simulated
  simulated=$(apt-get -s -qq install --no-install-recommends "$@" 2>/dev/null) ||
    { apt-get update -qq >&2 && simulated=$(apt-get -s -qq install --no-install-recommends "$@"); }
  awk '$1 == "Inst" { print $2 }' <<<"$simulated"
}

# A Debian package, downloaded once into the work directory.
fetch_package() {
  local dir=$ZARV_E2E_WORK/debs package=$1
  mkdir -p "$dir"
  if ! compgen -G "$dir/${package}_*.deb" >/dev/null; then
    (cd "$dir" && { apt-get download "$package" || { apt-get update -qq && apt-get download "$package"; }; }) >&2
  fi
  compgen -G "$dir/${package}_*.deb" | head -n 1
}

make_payload() {
  local payload=$ZARV_E2E_WORK/payload package
  rm -rf "$payload"
  mkdir -p "$payload/debs"
  local packages=("${BOX_PACKAGES[@]}")
  mapfile -t -O "${#packages[@]}" packages < <(missing_with_dependencies "${BOX_PACKAGES_WITH_DEPENDENCIES[@]}")
  for package in "${packages[@]}"; do
    cp "$(fetch_package "$package")" "$payload/debs/"
  done
  cp -r "$HERE/../../ansible" "$payload/ansible"
  mkdir "$payload/units"
  cp "$HERE/../../packaging/"zarv-*.service.in "$HERE/../../packaging/"zarv-*.timer "$payload/units/"
  cp "$HERE/../../packaging/zarv.logrotate" "$HERE/../../packaging/zarv.1" "$payload/"
  cp "$HERE/../../packaging/zarv-restart-mode.generator" "$HERE/../../packaging/assettocorsa@.service.d/zarv.conf" \
    "$payload/"
  cp "$ZARV_STANDIN" "$payload/acserver_standin"
  cp "$HERE/prepare_box.sh" "$SHARED/terminal.py" "$payload/"
  echo "$payload"
}

# The hierarchies systemd tracks processes in: the named systemd one of a
# legacy or hybrid layout, and the unified one.
tracking_cgroup_mounts() {
  findmnt -n -r -o TARGET -t cgroup -O name=systemd || true
  findmnt -n -r -o TARGET -t cgroup2 || true
}

make_box_cgroups() {
  local mount
  for mount in $(tracking_cgroup_mounts); do
    mkdir -p "$mount/$CGROUP_NAME"
  done
}

# Removes the (by then empty) cgroup directories that the box's systemd made
# below CGROUP_NAME, in every hierarchy. The kernel frees a cgroup only once
# its last process is gone, so this retries for a while.
remove_box_cgroups() {
  local mount dir attempt left
  for attempt in $(seq 60); do
    left=0
    for mount in $(findmnt -n -r -o TARGET -t cgroup,cgroup2); do
      dir=$mount/$CGROUP_NAME
      [ -d "$dir" ] || continue
      find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
      [ -d "$dir" ] && left=1
    done
    [ "$left" = 0 ] && return 0
    sleep 0.5
  done
  say "cgroup directories $CGROUP_NAME could not be removed"
  return 1
}

# Starts boot_box.sh in new namespaces, inside the box's cgroups. The
# starting subshell forks nothing before it becomes unshare, so unshare's
# only child is the box's first process, which becomes its systemd. If this
# script dies, unshare gets SIGKILL (setpriv --pdeathsig), and so does the
# box (unshare --kill-child): no box outlives its run.
boot_box() {
  local cgroup_procs=() mount
  for mount in $(tracking_cgroup_mounts); do
    cgroup_procs+=("$mount/$CGROUP_NAME/cgroup.procs")
  done
  box_base=$(mktemp -d /tmp/zarv-e2e-box.XXXXXX)
  make_box_cgroups
  (
    for procs in "${cgroup_procs[@]}"; do
      echo 0 >"$procs"
    done
    exec setpriv --pdeathsig KILL unshare --mount --propagation private --pid --fork --kill-child --uts --net \
      "$HERE/boot_box.sh" "$box_base" "$1"
  ) >"$ZARV_E2E_WORK/boot.log" 2>&1 &
  unshare_pid=$!
  local attempt
  for attempt in $(seq 300); do
    if [ "$(cat "/proc/$unshare_pid/comm" 2>/dev/null)" = unshare ]; then
      box_pid=$(pgrep -P "$unshare_pid" || true)
      [ -n "$box_pid" ] && return 0
    fi
    kill -0 "$unshare_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$ZARV_E2E_WORK/boot.log" >&2
  die "the box did not start"
}

wait_until_booted() {
  local deadline=$((SECONDS + BOOT_WAIT_SECONDS)) state=""
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ "$(cat "/proc/$box_pid/comm" 2>/dev/null)" = systemd ] || {
      kill -0 "$box_pid" 2>/dev/null || break
      sleep 0.2
      continue
    }
    state=$(in_box timeout 60 systemctl is-system-running --wait 2>/dev/null || true)
    case $state in
      running) return 0 ;;
      degraded)
        say "the box booted degraded; failed units:"
        in_box systemctl --failed --no-legend --no-pager >&2 || true
        return 0
        ;;
    esac
    sleep 0.5
  done
  cat "$ZARV_E2E_WORK/boot.log" >&2
  die "the box's systemd did not come up (last state: ${state:-none})"
}

# Kills the box's first process (its systemd), so that the kernel ends every
# process in the box; its namespaces, and with them every mount of the box,
# go with their last process. Then removes what the box left in the cgroup
# trees and its base directory.
tear_down() {
  local status=$?
  trap - EXIT
  if [ -n "$unshare_pid" ]; then
    if [ -n "$box_pid" ] && is_child_of "$box_pid" "$unshare_pid"; then
      kill -KILL "$box_pid" || true
    fi
    kill -KILL "$unshare_pid" 2>/dev/null || true
    wait "$unshare_pid" 2>/dev/null || true
  fi
  remove_box_cgroups || status=1
  [ -n "$box_base" ] && { rmdir "$box_base" || status=1; }
  exit "$status"
}

is_child_of() {
  [ "$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')" = "$2" ]
}

main() {
  [ "$(id -u)" = 0 ] || die "must run as root (namespaces, mounts, a second systemd)"
  mkdir -p "$ZARV_E2E_WORK"
  take_lock
  # What an earlier run that was killed outright may have left.
  remove_box_cgroups
  rmdir /tmp/zarv-e2e-box.* 2>/dev/null || true
  trap tear_down EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  local payload
  payload=$(make_payload)
  boot_box "$payload"
  wait_until_booted
  in_box /bin/sh /opt/zarv-e2e/prepare_box.sh
  ZARV_BOX_PID=$box_pid PYTHONPATH=$SHARED "$PYTHON" -m unittest discover -s "$HERE" -t "$HERE" -p "${ZARV_E2E_TESTS:-test_*.py}" -v
}

main
