"""The Debian package built from the tree: its files, its fields, and installing it.

Installing happens in a throwaway root: inside private mount and PID
namespaces, an overlay over / whose upper layer is a tmpfs, entered with
chroot. The machine's own package database and files are never written.
There apt-get installs the .deb as an administrator would, fetching from
Debian whatever of its Depends the machine lacks (sudo, typically).
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from build_tree import build_debian_package, run
from fixtures import NO_SERVERS, SCHEDULE_ACTIONS, VERSION, VERSION_SCREEN, schedule_drop_in, schedule_drop_in_text

PACKAGED_FILES = {
    "./etc/logrotate.d/zarv": "-rw-r--r--",
    "./usr/bin/zarv": "-rwxr-xr-x",
    "./usr/share/man/man1/zarv.1.gz": "-rw-r--r--",
    "./usr/share/man/ja/man1/zarv.1.gz": "-rw-r--r--",
    "./usr/share/bash-completion/completions/zarv": "-rw-r--r--",
    "./usr/share/doc/zarv/copyright": "-rw-r--r--",
    "./usr/share/doc/zarv/changelog.gz": "-rw-r--r--",
    "./usr/lib/systemd/system/zarv-metrics.service": "-rw-r--r--",
    "./usr/lib/systemd/system/zarv-metrics.timer": "-rw-r--r--",
    "./usr/lib/systemd/system/zarv-notify@.service": "-rw-r--r--",
    "./usr/lib/systemd/system/assettocorsa@.service.d/zarv.conf": "-rw-r--r--",
    "./usr/lib/systemd/system-generators/zarv-restart-mode": "-rwxr-xr-x",
    **{f"./usr/lib/systemd/system/zarv-{action}@.{kind}": "-rw-r--r--"
       for action in SCHEDULE_ACTIONS for kind in ("service", "timer")},
}
# The packages of the programs zarv runs (grep and coreutils too, but they
# are Essential: every Debian system has them, and Depends leaves them out).
PROGRAMS_RUN = ["sudo", "systemd", "procps"]
# What hardening-check must find in the installed program.
HARDENING = ["Position Independent Executable: yes", "Stack protected: yes",
             "Fortify Source functions: yes", "Read-only relocations: yes", "Immediate binding: yes"]

# Installs the package (argument 1) into a throwaway copy of this system and
# uses it there; argument 2 is an empty directory for the copy's layers,
# argument 3 the drop-in that `zarv schedule` writes for a name "verify",
# and the rest where it goes for each action.
INSTALL_IN_THROWAWAY_ROOT = r"""
set -eu
deb=$1 base=$2 drop_in=$3
shift 3
mount -t tmpfs tmpfs "$base"
mkdir "$base/upper" "$base/work" "$base/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
# The machine's own /usr/local (where scripts/install.sh puts zarv) would
# shadow the package's files: the throwaway root has an empty one. It starts
# as a host where zarv was never used, whatever the machine has: without
# zarv's registry, template and units under /etc (its /run is empty).
mount -t tmpfs tmpfs "$base/root/usr/local"
rm -rf "$base/root/etc/zarv" "$base/root/etc/systemd/system/assettocorsa@.service" \
  "$base/root/etc/systemd/system/assettocorsa@.service.d" "$base"/root/etc/systemd/system/zarv[-@]*
mount --rbind /dev "$base/root/dev"
mount -t proc proc "$base/root/proc"
cp "$deb" "$base/root/tmp/zarv.deb"
in_root() { chroot "$base/root" "$@"; }
# A machine with the package installed: the throwaway root is made one
# without it first.
if in_root dpkg-query -W -f '${Status}' zarv 2>/dev/null | grep -q 'ok installed'; then
  in_root dpkg --purge zarv >&2
fi
if in_root test -e /usr/bin/zarv; then echo "zarv is installed, not from its package" >&2; exit 1; fi
install() { in_root apt-get install -y -q --no-install-recommends /tmp/zarv.deb >&2; }
install || { in_root apt-get update -q >&2 && install; }
echo "== status"; in_root dpkg-query -W -f '${Status}\n' zarv sudo
echo "== run"; in_root zarv
echo "== list"; in_root zarv list
echo "== manual"; in_root man -w zarv; in_root find /usr/share/man/ja -name 'zarv.*'
# The metrics units, the alerts' handler and the schedules' templates are
# valid, run the package's program and stay off; so does a schedule's timer
# with its drop-in, until zarv enables it.
alert_units="/usr/lib/systemd/system/zarv-notify@.service /usr/lib/systemd/system/assettocorsa@.service.d/zarv.conf
  /usr/lib/systemd/system-generators/zarv-restart-mode"
services="/usr/lib/systemd/system/zarv-metrics.service /usr/lib/systemd/system/zarv-notify@.service"
units="$services /usr/lib/systemd/system/zarv-metrics.timer"
timers=""
for action in restart stop start; do
  services="$services /usr/lib/systemd/system/zarv-$action@.service"
  units="$units /usr/lib/systemd/system/zarv-$action@.service /usr/lib/systemd/system/zarv-$action@.timer"
  timers="$timers zarv-$action@verify.timer"
done
for path in "$@"; do
  mkdir -p "$base/root${path%/*}"
  printf '%s' "$drop_in" >"$base/root$path"
done
echo "== units"; in_root systemd-analyze verify $services $timers
for service in $services; do in_root sed -n 's/^ExecStart=//p' "$service"; done
in_root systemctl is-enabled zarv-metrics.timer $timers || true
echo "== completion"; in_root bash -c '. /usr/share/bash-completion/completions/zarv 2>/dev/null; complete -p zarv'
# Debian 12's C start-up files carry no control-flow protection marks, so no
# program linked there has them: that one check is left out.
echo "== hardening"; in_root hardening-check --nocfprotection /usr/bin/zarv || echo "failed: $?"
left() {
  for path in /usr/bin/zarv /usr/share/man/man1/zarv.1.gz /usr/share/man/ja/man1/zarv.1.gz \
      /usr/share/bash-completion/completions/zarv /etc/logrotate.d/zarv $units $alert_units; do
    if in_root test -e "$path"; then echo "$path"; fi
  done
}
in_root dpkg -r zarv >/dev/null
echo "== left after removal"; in_root dpkg-query -W -f '${Status}\n' zarv 2>&1 || true; left
in_root dpkg --purge zarv >/dev/null
echo "== left after purge"; in_root dpkg-query -W zarv 2>&1 || true; left
"""


def field(deb, name):
    return run("dpkg-deb", "-f", deb, name).stdout.decode().strip()


def depended_packages(depends):
    """Package names of a Depends field, versions and alternatives aside."""
    return {re.match(r"[a-z0-9.+-]+", alternative.strip()).group(0)
            for clause in depends.split(",") for alternative in clause.split("|")}


def owning_package(path):
    """The package that installed a file, under whichever of its names
    (/lib or /usr/lib on a merged /usr) the package database knows."""
    for name in dict.fromkeys([path, os.path.realpath(path), "/usr" + path]):
        found = subprocess.run(["dpkg", "-S", name], capture_output=True)
        if found.returncode == 0:
            return found.stdout.decode().split(":")[0]
    raise AssertionError(f"no package holds {path}")


def shared_library_packages(binary):
    """The packages that hold the shared libraries the binary links here."""
    loaded = re.findall(r"(?m)^\s*(?:\S+ => )?(/\S+) \(0x", run("ldd", binary).stdout.decode())
    if not loaded:
        raise AssertionError(f"ldd found no shared library for {binary}")
    return {owning_package(path) for path in loaded}


def loaded_at_run_time_packages(binary):
    """The packages that hold the libraries the binary names by soname to load
    them itself (dlopen), which ldd and dpkg-shlibdeps can't see."""
    with open(binary, "rb") as f:
        sonames = {name.decode() for name in re.findall(rb"lib[a-z0-9_+-]+\.so\.[0-9]+", f.read())}
    linked = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]",
                            run("readelf", "-d", binary).stdout.decode()))
    cache = run("/sbin/ldconfig", "-p").stdout.decode()
    packages = set()
    for soname in sorted(sonames - linked):
        paths = [line.rsplit("=> ", 1)[1] for line in cache.splitlines() if line.split()[:1] == [soname]]
        if not paths:
            raise AssertionError(f"{binary} names {soname}, which this machine lacks")
        packages.add(owning_package(paths[0]))
    return packages


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zarv-deb-")
        cls.deb = build_debian_package(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_files_and_their_modes(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout.decode()
        files = {}
        for line in listing.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path] = mode
        self.assertEqual(files, PACKAGED_FILES)
        # What is under /etc is the administrator's to change: a conffile.
        conffiles = run("dpkg-deb", "--ctrl-tarfile", self.deb).stdout
        listed = run("tar", "-xO", "./conffiles", input=conffiles).stdout.decode()
        self.assertEqual(listed.splitlines(), [path[1:] for path in PACKAGED_FILES if path.startswith("./etc/")])

    def test_fields(self):
        architecture = run("dpkg", "--print-architecture").stdout.decode().strip()
        self.assertEqual(os.path.basename(self.deb), f"zarv_{VERSION}_{architecture}.deb")
        self.assertEqual(field(self.deb, "Package"), "zarv")
        self.assertEqual(field(self.deb, "Version"), VERSION)
        self.assertEqual(field(self.deb, "Architecture"), architecture)
        self.assertEqual(field(self.deb, "Section"), "admin")
        self.assertTrue(field(self.deb, "Maintainer"))
        self.assertTrue(field(self.deb, "Description"))

    def test_depends_on_the_programs_run_and_the_libraries_loaded(self):
        depends = depended_packages(field(self.deb, "Depends"))
        for package in PROGRAMS_RUN:
            with self.subTest(program_package=package):
                self.assertIn(package, depends)
        unpacked = os.path.join(self.work, "unpacked")
        run("dpkg-deb", "-x", self.deb, unpacked)
        binary = os.path.join(unpacked, "usr/bin/zarv")
        linked = shared_library_packages(binary)
        self.assertIn("libstdc++6", linked)
        loaded = loaded_at_run_time_packages(binary)
        self.assertEqual(loaded, {"libedit2", "libcurl4", "libsystemd0"})
        for package in linked | loaded:
            with self.subTest(library_package=package):
                self.assertIn(package, depends)
        # The line editor's and the alerts' libraries are loaded, not linked:
        # start-up stays short.
        self.assertFalse(loaded & linked)
        self.assertEqual(depended_packages(field(self.deb, "Recommends")), {"bash-completion", "logrotate"})
        self.assertEqual(depended_packages(field(self.deb, "Suggests")), {"default-mta", "mail-transport-agent"})

    def test_lintian_finds_no_error_or_warning(self):
        # Every tag, informational and pedantic ones included, is shown when
        # the test fails; only errors (E:) and warnings (W:) fail it.
        result = subprocess.run(["lintian", "--info", "--pedantic", "--display-experimental", self.deb],
                                capture_output=True, timeout=600)
        report = result.stdout.decode()
        self.assertEqual(re.findall(r"(?m)^[EW]: .*", report), [], report)
        self.assertIn(result.returncode, (0, 1), result.stderr.decode())

    def test_installs_runs_and_removes_in_a_throwaway_root(self):
        base = tempfile.mkdtemp(prefix="zarv-root-")
        self.addCleanup(os.rmdir, base)
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
             "--mount-proc", "/bin/sh", "-c", INSTALL_IN_THROWAWAY_ROOT, "sh", self.deb, base,
             schedule_drop_in_text("*-*-* 05:00:00 Asia/Tokyo"),
             *(schedule_drop_in("verify", action) for action in SCHEDULE_ACTIONS)],
            capture_output=True, timeout=600)
        shown = result.stdout.decode()
        self.assertEqual(result.returncode, 0, f"{shown}\n{result.stderr.decode()}")
        hardening = re.search(r"== hardening\n(.*?)(?=^== )", shown, re.S | re.M)
        self.assertIsNotNone(hardening, shown)
        shown, hardening = shown.replace(hardening.group(0), ""), hardening.group(1)
        for line in HARDENING:
            with self.subTest(hardening=line):
                self.assertIn(line, hardening)
        self.assertNotIn("failed", hardening)
        self.assertEqual(shown, (
            "== status\ninstall ok installed\ninstall ok installed\n"
            "== run\n" + VERSION_SCREEN +
            "== list\n" + NO_SERVERS +
            "== manual\n/usr/share/man/man1/zarv.1.gz\n/usr/share/man/ja/man1/zarv.1.gz\n"
            "== units\n/usr/bin/zarv status --all --prometheus --output /var/lib/prometheus/node-exporter/zarv.prom\n"
            "/usr/bin/zarv alert -- %i\n" +
            "".join(f"/usr/bin/zarv schedule --run -- %i {action}\n" for action in SCHEDULE_ACTIONS) +
            "disabled\n" * 4 +
            "== completion\ncomplete -F _zarv zarv\n"
            "== left after removal\ndeinstall ok config-files\n/etc/logrotate.d/zarv\n"
            "== left after purge\ndpkg-query: no packages found matching zarv\n"), result.stderr.decode())
