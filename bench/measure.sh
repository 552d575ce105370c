#!/bin/bash
# The measuring half of run.sh, inside its private mount namespace: lays a
# throwaway /etc (overlay with a tmpfs upper layer) and /home (tmpfs) over
# the machine's, generates the registries, times zarv with hyperfine, takes
# its peak memory with GNU time, and hands the figures to report.py.
#
# usage: measure.sh ZARV_BINARY WORK_DIR   (WORK_DIR: an empty directory)
set -euo pipefail
zarv_source=$1
work=$2
bench=$(dirname "$0")
sizes=(1000 10000 100000)

if [ "$(readlink /proc/self/ns/mnt)" = "${ZARV_HOST_MOUNT_NS:-}" ] || [ -z "${ZARV_HOST_MOUNT_NS:-}" ]; then
  echo "measure.sh: refusing to mount over /etc outside a private mount namespace (run bench/run.sh)" >&2
  exit 1
fi

# Everything the run needs is copied to the scratch tmpfs first: the build
# and this directory may live under /home, which is about to be covered.
mount -t tmpfs tmpfs "$work"
mkdir "$work/upper" "$work/overlay-work" "$work/data"
data=$work/data
cp "$zarv_source" "$data/zarv"
cp "$bench/report.py" "$bench/generate_fleet.py" "$data/"
for n in "${sizes[@]}"; do
  /usr/bin/python3 "$bench/generate_registry.py" "$n" "$data/registry-$n.json"
done
# add's answers: name, cfg, entry, the default acServer, not systemd-managed.
printf '%s\n' "ベンチマーク追加" \
  "/home/steam/assetto_corsa/servers/ベンチマーク追加/cfg/server_cfg.ini" \
  "/home/steam/assetto_corsa/servers/ベンチマーク追加/cfg/entry_list.ini" "" "n" >"$data/answers"

mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/overlay-work" /etc
mount -t tmpfs -o mode=755 tmpfs /home
mkdir -p /etc/zarv
cd "$data"
zarv=$data/zarv
registry=/etc/zarv/servers.json

# add must have written the generated registry back unchanged plus its one
# record: otherwise the figures would be of something else.
cp registry-1000.json "$registry"
"$zarv" add <answers >/dev/null
if ! cmp -s -n "$(($(stat -c %s registry-1000.json) - 2))" registry-1000.json "$registry"; then
  echo "measure.sh: zarv add did not keep the generated registry as it was" >&2
  exit 1
fi

style=(--style basic)
echo "start-up..."
# Three alternating rounds, so that a change in the machine's load during the
# run weighs on both sides of the ratio alike.
rounds=()
for round in 1 2 3; do rounds+=(-n "true $round" /bin/true -n "zarv $round" "$zarv"); done
hyperfine "${style[@]}" -N --warmup 100 --min-runs 300 --export-json startup.json "${rounds[@]}" >/dev/null
echo "list..."
hyperfine "${style[@]}" -N --warmup 3 --min-runs 20 --output pipe --export-json list.json \
  -L servers "$(IFS=,; echo "${sizes[*]}")" --setup "cp registry-{servers}.json $registry" \
  -n 'list {servers}' "$zarv list" >/dev/null
echo "add..."
hyperfine "${style[@]}" --warmup 3 --min-runs 20 --output pipe --export-json add.json \
  -L servers "$(IFS=,; echo "${sizes[*]}")" --prepare "cp registry-{servers}.json $registry" \
  -n 'add {servers}' "$zarv add <answers" >/dev/null

echo "check..."
# Direct servers whose server_cfg.ini files hold distinct ports, laid out
# under the throwaway /home: check reads every one of them.
fleet_sizes=(400 1600)
for n in "${fleet_sizes[@]}"; do
  /usr/bin/python3 generate_fleet.py "$n" "fleet-$n.json" "/home/fleet-$n"
done
hyperfine "${style[@]}" -N --warmup 2 --min-runs 10 --output pipe --export-json check.json \
  -L servers "$(IFS=,; echo "${fleet_sizes[*]}")" --setup "cp fleet-{servers}.json $registry" \
  -n 'check {servers}' "$zarv check" >/dev/null

echo "status --all..."
/usr/bin/python3 generate_fleet.py 100 fleet-100.json /home/fleet-100
cp fleet-100.json "$registry"
hyperfine "${style[@]}" -N --warmup 2 --min-runs 10 --output pipe --export-json overview.json \
  -n 'status --all 100' "$zarv status --all" >/dev/null

echo "peak memory..."
largest=${sizes[-1]}
peak_memory() {  # prints the peak RSS in KiB of the command given, stdin from answers
  /usr/bin/time -f %M -o rss "$@" <answers >/dev/null
  cat rss
}
{
  echo "version $(peak_memory "$zarv")"
  cp "registry-$largest.json" "$registry"
  echo "list $(peak_memory "$zarv" list)"
  echo "add $(peak_memory "$zarv" add)"
} >memory.txt

/usr/bin/python3 report.py "$data" "$largest"
