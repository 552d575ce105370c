"""Crash loops end and someone is told, on the box's real systemd (252):
the template's drop-in makes a server that dies at once end `failed` after
5 starts, systemd runs zarv-notify@NAME.service once, and `zarv alert`
writes the journal, sends a mail through Debian's msmtp-mta to an SMTP
server on loopback and posts to a webhook on loopback (both receivers run
in the box). A server stopped by hand alerts nobody; start and restart
bring a failed unit back. (The name sorts after the systemd tests, which
must write the unit template first.)"""

import email
import email.header
import email.policy
import json
import re
import socket
import time
import unittest

import box
from fixtures import server_record, unit

UNITS = "/usr/local/lib/systemd/system"
NOTIFY = "zarv-notify@.service"
METRICS = "zarv-metrics.service"
GENERATED = "/run/systemd/generator/assettocorsa@.service.d/zarv-restart-mode.conf"
ALERTS = "/etc/zarv/alerts.conf"
MSMTPRC = "/etc/msmtprc"
MESSAGE_ID = "95020cacc82e494aa9ee43290770365a"
OUT = "/tmp/zarv-alert-receivers"
ADDRESS = "admin@example.com"
SECRET = "e2e-hook-secret"

receiver = None


def free_loopback_port():
    # The box shares the machine's network: a port nothing holds now.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Runs in the box: an HTTP server that records each POST and answers 204,
# and an SMTP server that records each message's data, each on its port of
# loopback, until standard input ends. Each thing received becomes a file
# OUT/KIND-N.
RECEIVERS = r"""
import http.server, os, socketserver, sys, threading
http_port, smtp_port, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
os.makedirs(out, exist_ok=True)
lock = threading.Lock()
def record(kind, data):
    with lock:
        n = len([f for f in os.listdir(out) if f.startswith(kind + "-")])
        with open(f"{out}/.{kind}", "wb") as f:
            f.write(data)
        os.rename(f"{out}/.{kind}", f"{out}/{kind}-{n}")
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        record("webhook", self.path.encode() + b"\n" + body)
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass
class Smtp(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(b"220 box ESMTP\r\n")
        data = None
        while True:
            line = self.rfile.readline()
            if not line:
                return
            if data is not None:
                if line == b".\r\n":
                    record("mail", b"".join(data))
                    data = None
                    self.wfile.write(b"250 queued\r\n")
                else:
                    data.append(line[1:] if line.startswith(b"..") else line)
                continue
            verb = line[:4].upper()
            if verb == b"DATA":
                data = []
                self.wfile.write(b"354 go on\r\n")
            elif verb == b"QUIT":
                self.wfile.write(b"221 bye\r\n")
                return
            else:
                self.wfile.write(b"250 box\r\n")
servers = [http.server.ThreadingHTTPServer(("127.0.0.1", http_port), Hook),
           socketserver.ThreadingTCPServer(("127.0.0.1", smtp_port), Smtp)]
for server in servers:
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
"""


def setUpModule():
    global receiver
    http_port, smtp_port = free_loopback_port(), free_loopback_port()
    box.run("rm", "-rf", OUT)
    receiver = box.start_process([box.BOX_PYTHON, "-c", RECEIVERS, str(http_port), str(smtp_port), OUT])
    if receiver.stdout.readline().strip() != "ready":
        raise AssertionError("the receivers did not start: " + receiver.stderr.read())
    box.write_file(MSMTPRC, f"account default\nhost 127.0.0.1\nport {smtp_port}\nfrom zarv@box.invalid\n"
                            "auth off\ntls off\n")
    box.write_file(ALERTS, f"mail = {ADDRESS}\nwebhook = http://127.0.0.1:{http_port}/hook/{SECRET}\n")
    box.run("chmod", "600", ALERTS)


def tearDownModule():
    receiver.stdin.close()
    receiver.kill()
    receiver.wait()
    box.run("rm", "-rf", OUT, MSMTPRC, ALERTS, check=False)


def received(kind):
    """What the receivers got of a kind, oldest first."""
    names = sorted((n for n in box.run("ls", OUT).stdout.split() if n.startswith(kind + "-")),
                   key=lambda n: int(n.split("-")[1]))
    return [box.run("cat", f"{OUT}/{name}").stdout for name in names]


def webhooks_for(name):
    found = []
    for request in received("webhook"):
        path, body = request.split("\n", 1)
        payload = json.loads(body)
        if payload.get("server") == name:
            found.append((path, payload))
    return found


def mails_for(name):
    return [message for message in map(lambda m: email.message_from_string(m, policy=email.policy.default),
                                       received("mail"))
            if f"'{name}'" in str(email.header.make_header(email.header.decode_header(message["Subject"])))]


def journal_alerts(name):
    listing = box.run("journalctl", "--no-pager", "-q", "-o", "json", f"MESSAGE_ID={MESSAGE_ID}",
                      f"ZARV_SERVER={name}").stdout
    return [json.loads(line) for line in listing.splitlines()]


def notify_runs(name):
    """How many times systemd started the server's zarv-notify@ unit."""
    listing = box.run("journalctl", "--no-pager", "-q", "-o", "json", "_PID=1",
                      f"UNIT=zarv-notify@{name}.service").stdout
    return sum(1 for line in listing.splitlines() if json.loads(line).get("MESSAGE", "").startswith("Starting "))


def register(name, standin=""):
    rec = server_record(name, use_systemd=True)
    box.write_file(rec["cfg"], f"[SERVER]\nNAME={name}\n" + (f"\n[STANDIN]\n{standin}\n" if standin else ""))
    box.write_file(rec["entry"], "[CAR_0]\n")
    result = box.add_server(name, rec["cfg"], rec["entry"], use_systemd=True)
    if result.returncode != 0:
        raise AssertionError(result.stdout + result.stderr)
    return rec


def exposure(unit_name):
    report = box.run("systemd-analyze", "security", "--no-pager", unit_name).stdout
    level = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", report)
    if not level:
        raise AssertionError(report)
    return float(level.group(1))


class Units(unittest.TestCase):
    def test_shipped_valid_hardened_and_fit_for_systemd_252(self):
        box.run("systemd-analyze", "verify", f"{UNITS}/{NOTIFY}")
        # The template with the drop-in, as one server's unit has it.
        shown = box.run("systemctl", "show", "-p", "StartLimitBurst,StartLimitIntervalUSec,OnFailure",
                        unit("x")).stdout.split()
        self.assertEqual(sorted(shown), ["OnFailure=zarv-notify@x.service", "StartLimitBurst=5",
                                         "StartLimitIntervalUSec=10min"])
        # systemd 252 restarts without passing through `failed`, and knows
        # no RestartMode=: the generator writes nothing here.
        self.assertFalse(box.path_exists(GENERATED))
        complaints = box.run("journalctl", "--no-pager", "-q", "-b", "_PID=1", "--grep", "assettocorsa@",
                             check=False).stdout
        self.assertNotIn("Unknown key", complaints)
        # Hardened like the metrics service, less what mail and webhooks need
        # (the network, a mail server's queue).
        notify, metrics = exposure("zarv-notify@x.service"), exposure(METRICS)
        self.assertLessEqual(notify, metrics + 1.5, (notify, metrics))

    def test_the_generator_adds_restart_mode_from_systemd_254_on(self):
        stub = "/tmp/zarv-generator-stub"
        for version, written in (("252 (252.39-1~deb12u2)", False), ("254 (254.5-1)", True),
                                 ("257 (257.4-1)", True), ("", False)):
            with self.subTest(version=version):
                box.run("rm", "-rf", stub)
                box.write_file(f"{stub}/bin/systemctl", f"#!/bin/sh\necho 'systemd {version}'\necho '+PAM'\n")
                box.run("chmod", "+x", f"{stub}/bin/systemctl")
                box.run("mkdir", "-p", f"{stub}/out")
                box.run("env", f"PATH={stub}/bin:/usr/bin:/bin", "/usr/local/lib/systemd/system-generators/zarv-restart-mode",
                        f"{stub}/out", f"{stub}/early", f"{stub}/late")
                conf = f"{stub}/out/assettocorsa@.service.d/zarv-restart-mode.conf"
                self.assertEqual(box.path_exists(conf), written)
                if written:
                    self.assertEqual(box.read_file(conf).splitlines()[1:], ["[Service]", "RestartMode=direct"])
        box.run("rm", "-rf", stub)


class CrashLoop(unittest.TestCase):
    NAME = "crashloop"

    def tearDown(self):
        box.run("systemctl", "disable", "--now", unit(self.NAME), check=False)

    def wait_failed(self):
        box.wait_until(lambda: box.unit_property(unit(self.NAME), "ActiveState") == "failed", "systemd gives up")

    def test_a_crash_loop_ends_failed_with_one_alert_and_start_brings_it_back(self):
        rec = register(self.NAME, "exit_status=3")
        started = time.monotonic()
        self.assertEqual(box.zarv("start", self.NAME).returncode, 1)
        self.wait_failed()
        self.assertEqual(box.unit_property(unit(self.NAME), "NRestarts"), "5")
        box.wait_until(lambda: webhooks_for(self.NAME) and mails_for(self.NAME), "the alert arrives")
        # Within the limit's window, systemd gave up once and was told once.
        self.assertLess(time.monotonic() - started, 600)
        time.sleep(3)
        self.assertEqual(notify_runs(self.NAME), 1)
        [(path, payload)] = webhooks_for(self.NAME)
        self.assertEqual(path, f"/hook/{SECRET}")
        self.assertEqual((payload["result"], payload["exit_status"], payload["restarts"]), ("exit-code", 3, 5))
        self.assertEqual(payload["content"], payload["text"])
        [mail] = mails_for(self.NAME)
        self.assertEqual(mail["To"], ADDRESS)
        self.assertIn(f"zarv start '{self.NAME}'", mail.get_content())
        [entry] = journal_alerts(self.NAME)
        self.assertEqual((entry["PRIORITY"], entry["SYSLOG_IDENTIFIER"], entry["ZARV_RESULT"], entry["ZARV_RESTARTS"]),
                         ("4", "zarv", "exit-code", "5"))
        self.assertEqual(box.unit_property(f"zarv-notify@{self.NAME}.service", "Result"), "success")

        # restart reloads nothing: systemd refuses it until the unit is reset,
        # which restart does first. Still broken, it ends failed again, and the
        # second alert within 10 minutes goes to the journal only.
        result = box.zarv("restart", self.NAME)
        self.assertIn(f"🧹 systemd ユニット {unit(self.NAME)} は失敗状態です (exit-code)。", result.stdout)
        self.assertNotIn("に失敗しました", result.stdout)
        self.wait_failed()
        box.wait_until(lambda: len(journal_alerts(self.NAME)) == 2, "the second alert is recorded")
        self.assertEqual((len(webhooks_for(self.NAME)), len(mails_for(self.NAME)), notify_runs(self.NAME)), (1, 1, 2))

        # Fixed, it comes back with start.
        box.write_file(rec["cfg"], f"[SERVER]\nNAME={self.NAME}\n")
        result = box.zarv("start", self.NAME)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("🧹", result.stdout)
        self.assertEqual(box.unit_property(unit(self.NAME), "ActiveState"), "active")


class Quiet(unittest.TestCase):
    NAME = "stopped-by-hand"

    def test_stop_alerts_nobody_and_a_test_reaches_both_sinks(self):
        register(self.NAME)
        self.assertEqual(box.zarv("start", self.NAME).returncode, 0)
        self.assertEqual(box.zarv("stop", self.NAME).returncode, 0)
        box.wait_until(lambda: box.unit_property(unit(self.NAME), "ActiveState") == "inactive", "the unit stops")
        box.run("systemctl", "disable", unit(self.NAME))
        time.sleep(2)
        self.assertEqual((notify_runs(self.NAME), journal_alerts(self.NAME), webhooks_for(self.NAME)), (0, [], []))

        mails, hooks = len(received("mail")), len(received("webhook"))
        result = box.zarv("alert", "--test")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual((len(received("mail")), len(received("webhook"))), (mails + 1, hooks + 1))
        self.assertTrue(json.loads(received("webhook")[-1].split("\n", 1)[1])["test"])


if __name__ == "__main__":
    unittest.main()
