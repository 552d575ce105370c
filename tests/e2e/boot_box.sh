#!/bin/bash
# Boots a throwaway systemd over an overlay of this machine's root. Runs as
# the first process of fresh mount, PID and UTS namespaces (run_e2e.sh starts
# it under unshare), so every mount made here vanishes with the box.
#
# Usage: boot_box.sh BASE PAYLOAD_DIR
#   BASE         an empty directory; a tmpfs holding the box goes over it
#   PAYLOAD_DIR  copied to /opt/zarv-e2e in the box before it boots
# ZARV_BIN is installed in the box as /usr/local/bin/zarv.
set -euo pipefail

BASE=$1
PAYLOAD_DIR=$2
ROOT=$BASE/root

# Units that would reach machine-wide state (kernel settings, modules, clock,
# devices, firmware stores, mounts) or that only add noise and load.
MASKED_UNITS=(
  systemd-sysctl.service systemd-modules-load.service systemd-remount-fs.service
  systemd-binfmt.service proc-sys-fs-binfmt_misc.automount proc-sys-fs-binfmt_misc.mount
  systemd-udevd.service systemd-udev-trigger.service systemd-udev-settle.service
  systemd-udevd-control.socket systemd-udevd-kernel.socket systemd-hwdb-update.service
  systemd-timesyncd.service systemd-random-seed.service systemd-pstore.service
  getty.target getty@.service serial-getty@.service console-getty.service
  container-getty@.service getty-static.service
  sys-kernel-config.mount sys-kernel-debug.mount sys-kernel-tracing.mount
  sys-fs-fuse-connections.mount dev-hugepages.mount dev-mqueue.mount
  systemd-journald-audit.socket
  e2scrub_reap.service postgresql.service postgresql@.service
)

mount_overlay_root() {
  mount -t tmpfs -o mode=0755,size=1g zarv-e2e-box "$BASE"
  mkdir "$BASE/lower" "$BASE/upper" "$BASE/work" "$ROOT"
  # Not recursive: the layers must not overlap, and the box gets its own
  # /proc, /sys, /dev, /run and /tmp below.
  mount --bind / "$BASE/lower"
  mount -t overlay overlay -o "lowerdir=$BASE/lower,upperdir=$BASE/upper,workdir=$BASE/work" "$ROOT"
}

# A read-only view of the machine's kernel interfaces: the box's systemd
# would otherwise write kernel-wide settings.
mount_kernel_interfaces() {
  mount -t proc proc "$ROOT/proc"
  mount --bind "$ROOT/proc/sys" "$ROOT/proc/sys"
  mount -o remount,bind,ro "$ROOT/proc/sys"
  mount --bind /sys "$ROOT/sys"
  mount -o remount,bind,ro "$ROOT/sys"
  mount_cgroup_trees
}

# The cgroup hierarchies stay writable: systemd needs them. Where the
# machine holds them in a tmpfs, the box gets a tmpfs of its own with the
# same hierarchies bound into it, because systemd adds mount points to that
# tmpfs and remounts it read-only, which on a shared one would reach the
# machine.
mount_cgroup_trees() {
  local cgroup_dir=/sys/fs/cgroup target fstype
  if [ "$(findmnt -n -o FSTYPE "$cgroup_dir")" != tmpfs ]; then
    mount --bind "$cgroup_dir" "$ROOT$cgroup_dir"
    return
  fi
  mount -t tmpfs -o mode=0755,size=1m,nosuid,nodev,noexec tmpfs "$ROOT$cgroup_dir"
  findmnt -n -r -R -o TARGET,FSTYPE "$cgroup_dir" | while read -r target fstype; do
    case $fstype in
      cgroup | cgroup2)
        mkdir "$ROOT$target"
        mount --bind "$target" "$ROOT$target"
        ;;
    esac
  done
}

# The box's own small /dev: the usual character devices, a private devpts
# instance for its terminals, and its own /dev/shm.
mount_devices() {
  local dev=$ROOT/dev tty_gid
  tty_gid=$(getent group tty | cut -d: -f3)
  mount -t tmpfs -o mode=0755,size=1m,nosuid tmpfs "$dev"
  mknod -m 666 "$dev/null" c 1 3
  mknod -m 666 "$dev/zero" c 1 5
  mknod -m 666 "$dev/full" c 1 7
  mknod -m 666 "$dev/random" c 1 8
  mknod -m 666 "$dev/urandom" c 1 9
  mknod -m 666 "$dev/tty" c 5 0
  mkdir -m 0755 "$dev/pts"
  mount -t devpts -o "newinstance,ptmxmode=0666,mode=0620,gid=$tty_gid" devpts "$dev/pts"
  ln -s pts/ptmx "$dev/ptmx"
  mkdir -m 1777 "$dev/shm"
  mount -t tmpfs -o mode=1777,size=64m,nosuid,nodev tmpfs "$dev/shm"
  ln -s /proc/self/fd "$dev/fd"
  ln -s /proc/self/fd/0 "$dev/stdin"
  ln -s /proc/self/fd/1 "$dev/stdout"
  ln -s /proc/self/fd/2 "$dev/stderr"
}

# A /home of its own too: the box's steam account and its game directory
# are the tests', whatever the machine's /home holds.
mount_scratch_dirs() {
  mount -t tmpfs -o mode=0755,size=64m,nosuid,nodev tmpfs "$ROOT/run"
  mount -t tmpfs -o mode=1777,size=256m,nosuid,nodev tmpfs "$ROOT/tmp"
  mount -t tmpfs -o mode=0755,size=256m,nosuid,nodev tmpfs "$ROOT/home"
}

# The box starts as a host where zarv was never used, whatever this machine
# has: what zarv keeps under /etc (its registry, the unit template and its
# drop-ins, zarv's own units) and the units an install put under /usr/local
# are taken out of the overlay; the machine's files stay as they are below
# it. /run/zarv is gone with the box's own /run.
forget_zarv() {
  rm -rf "$ROOT/etc/zarv" "$ROOT/etc/systemd/system/assettocorsa@.service" \
    "$ROOT/etc/systemd/system/assettocorsa@.service.d" "$ROOT"/etc/systemd/system/zarv[-@]* \
    "$ROOT"/usr/local/lib/systemd/system/zarv[-@]* "$ROOT"/usr/local/lib/systemd/system/assettocorsa@.service.d
}

configure_systemd() {
  local unit_dir=$ROOT/etc/systemd/system
  for unit in "${MASKED_UNITS[@]}"; do
    ln -sfn /dev/null "$unit_dir/$unit"
  done
  # Every periodic job the image ships.
  for timer in "$ROOT"/lib/systemd/system/*.timer; do
    ln -sfn /dev/null "$unit_dir/${timer##*/}"
  done
  # Keep systemd to the cgroup hierarchies it tracks processes in: the
  # controller hierarchies belong to the machine.
  mkdir -p "$ROOT/etc/systemd/system.conf.d"
  cat >"$ROOT/etc/systemd/system.conf.d/zarv-e2e.conf" <<'EOF'
[Manager]
DefaultCPUAccounting=no
DefaultIOAccounting=no
DefaultIPAccounting=no
DefaultBlockIOAccounting=no
DefaultMemoryAccounting=no
DefaultTasksAccounting=no
EOF
}

install_payload() {
  install -D -m 0755 "$ZARV_BIN" "$ROOT/usr/local/bin/zarv"
  mkdir -p "$ROOT/opt"
  cp -r "$PAYLOAD_DIR" "$ROOT/opt/zarv-e2e"
}

mount_overlay_root
mount_kernel_interfaces
mount_devices
mount_scratch_dirs
forget_zarv
configure_systemd
install_payload
cd "$ROOT"
exec chroot . /usr/bin/env -i container=other /lib/systemd/systemd --system
