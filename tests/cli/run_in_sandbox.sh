#!/bin/bash
# Runs a command (the command-level tests) in private mount, PID and network
# namespaces: the tests lay their own /etc and /home over the machine's, and
# `ps`/`pkill` see only the processes the tests start, and the ports that
# stand-in servers bind are the sandbox's own. Everything started in there
# ends with it (--kill-child), whatever way the run ends.
set -eu
ZARV_HOST_MOUNT_NS=$(readlink /proc/self/ns/mnt)
export ZARV_HOST_MOUNT_NS
# A shell as PID 1 reaps the servers that zarv leaves running once they end.
exec unshare --mount --propagation private --pid --net --fork --mount-proc --kill-child \
  -- /bin/sh -c '"$@"; exit $?' sh "$@"
