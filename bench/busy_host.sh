#!/bin/bash
# The busy-host half of run.sh, as PID 1 of its private mount, PID and
# network namespaces: 20 direct servers (the test stand-in, which binds the
# ports of its server_cfg.ini) started with `zarv start`, each with its own
# cfg and ports, beside 2,000 other idle processes; times `zarv status
# --all`, `zarv status NAME` and `zarv check` against `ss -tulpn`, which also
# walks every process's descriptors, and `pkill` alone for reference, and
# hands the figures to report.py.
#
# usage: busy_host.sh ZARV_BINARY STANDIN_BINARY WORK_DIR   (WORK_DIR: an empty directory)
set -euo pipefail
zarv_source=$1
standin_source=$2
work=$3
bench=$(dirname "$0")
servers=20
idle_processes=2000

# Only in namespaces of its own: the stand-ins bind ports, /etc, /home and
# /run are covered, and every process started here must end with PID 1.
if [ "$(readlink /proc/self/ns/mnt)" = "${ZARV_HOST_MOUNT_NS:-}" ] || [ -z "${ZARV_HOST_MOUNT_NS:-}" ] ||
  [ "$(readlink /proc/self/ns/net)" = "${ZARV_HOST_NET_NS:-}" ] || [ -z "${ZARV_HOST_NET_NS:-}" ] ||
  [ "$$" -ne 1 ]; then
  echo "busy_host.sh: refusing to run outside private mount, PID and network namespaces (run bench/run.sh)" >&2
  exit 1
fi

mount -t tmpfs tmpfs "$work"
mkdir "$work/upper" "$work/overlay-work" "$work/data"
data=$work/data
cp "$zarv_source" "$data/zarv"
cp "$standin_source" "$data/acserver_standin"
cp "$bench/report.py" "$bench/generate_fleet.py" "$data/"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/overlay-work" /etc
mount -t tmpfs -o mode=755 tmpfs /home
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /etc/zarv
cd "$data"
zarv=$data/zarv
home=/home/busy

# Ends what this script started, by process ID: the idle processes and the
# servers. PID 1 ending takes anything left with it.
idle=()
finish() {
  local pids=("${idle[@]}")
  for entry in /proc/[0-9]*; do
    [ "$(readlink "$entry/exe" 2>/dev/null)" = "$home/acServer" ] && pids+=("${entry#/proc/}")
  done
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
}
trap finish EXIT

/usr/bin/python3 generate_fleet.py "$servers" /etc/zarv/servers.json "$home"
cp acserver_standin "$home/acServer"
echo "busy host: $idle_processes idle processes..."
for _ in $(seq "$idle_processes"); do
  sleep infinity >/dev/null 2>&1 &
  idle+=($!)
done
echo "busy host: $servers direct servers..."
for number in $(seq 0 $((servers - 1))); do
  "$zarv" start "$(printf 'fleet-%05d' "$number")" >/dev/null
done
# Every server holds its three ports before anything is timed.
for _ in $(seq 100); do
  [ "$(ss -Htuln | wc -l)" -eq $((3 * servers)) ] && break
  sleep 0.1
done
if [ "$(ss -Htuln | wc -l)" -ne $((3 * servers)) ]; then
  echo "busy_host.sh: the servers did not all bind their ports" >&2
  exit 1
fi
# Each view must see every server running and succeed: otherwise the figures
# would be of something else.
if [ "$("$zarv" status --all | grep -c '稼働中')" -ne "$servers" ] ||
  ! "$zarv" status fleet-00000 >/dev/null || ! "$zarv" check >/dev/null; then
  echo "busy_host.sh: zarv does not see the busy host as it is" >&2
  exit 1
fi

# For reference, a tool that reads every command line too: pkill with the
# first server's command line; signal 0 only asks whether it is there.
pattern="$home/acServer -c $home/servers/fleet-00000/cfg/server_cfg.ini -e $home/servers/fleet-00000/cfg/entry_list.ini\$"
echo "busy host: timing..."
# Three alternating rounds, so that a change in the machine's load during the
# run weighs on every command alike.
rounds=()
for round in 1 2 3; do
  rounds+=(-n "ss $round" "ss -tulpn"
    -n "status-all $round" "$zarv status --all"
    -n "status-name $round" "$zarv status fleet-00000"
    -n "check $round" "$zarv check"
    -n "pkill $round" "pkill -0 -f '$pattern'")
done
hyperfine --style basic -N --warmup 2 --min-runs 10 --output pipe --export-json busy.json \
  "${rounds[@]}" >/dev/null

/usr/bin/python3 report.py --busy-host "$data" "$servers" "$idle_processes"
