"""alert: a server that systemd gave up on is told to the journal and to the
sinks of /etc/zarv/alerts.conf: mail through a stub /usr/sbin/sendmail (laid
in an overlay of the sandbox's own), webhooks to a real HTTP server on the
loopback of the sandbox's own network namespace, the journal through a
socket of the sandbox's own /run. Then alert --test, the rate limit, and
start and restart of a unit that systemd gave up on."""

import email
import email.header
import email.policy
import fcntl
import http.server
import json
import os
import socket
import struct
import threading

from exposition import parse
from fixtures import python_text, server_record, unit
from sandbox import STUBS, SandboxTest

ALERTS = "/etc/zarv/alerts.conf"
JOURNAL_SOCKET = "/run/systemd/journal/socket"
MESSAGE_ID = "95020cacc82e494aa9ee43290770365a"
ADDRESS = "admin@example.com"
# The webhook's secret: in its URL, which must never show in an argument
# vector or a message.
SECRET = "hook-secret-Zq81x"
HOST = socket.gethostname()
NOTIFYING = "🚨 systemd サーバー '{}' の失敗を通知します...\n"
RECORDED = f"📜 ジャーナルに記録しました (journalctl MESSAGE_ID={MESSAGE_ID})。\n"
MAIL_SENT = f"✅ mail ({ADDRESS}) に送信しました。\n"
NOTHING_SENT = "何も送信していません。\n"
INVOCATION = "f5ab63c3ae7f4ce580b1f0fcd6a4893c"
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 1


def loopback_up():
    """Brings up lo in the sandbox's network namespace, which starts down."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))


def monitor(name, result="exit-code", code="exited", status="3"):
    """What systemd gives the OnFailure= handler of the server's unit."""
    return {"MONITOR_UNIT": unit(name), "MONITOR_SERVICE_RESULT": result, "MONITOR_EXIT_CODE": code,
            "MONITOR_EXIT_STATUS": status, "MONITOR_INVOCATION_ID": INVOCATION}


def every_argv():
    """The command line of every process in the sandbox's PID namespace."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    found.append(f.read())
            except OSError:
                pass
    return found


def parse_native(datagram):
    """One entry of the journal's native protocol: FIELD=value lines, or
    FIELD, a line feed, a 64-bit little-endian length and the value."""
    fields, position = {}, 0
    while position < len(datagram):
        end = datagram.index(b"\n", position)
        line = datagram[position:end]
        if b"=" in line:
            key, value = line.split(b"=", 1)
            position = end + 1
        else:
            key = line
            (size,) = struct.unpack("<Q", datagram[end + 1:end + 9])
            value = datagram[end + 9:end + 9 + size]
            position = end + 9 + size + 1
        fields[key.decode()] = value
    return fields


class Journal:
    """The journal's socket in the sandbox's /run: what zarv writes to it."""

    def __init__(self):
        os.makedirs(os.path.dirname(JOURNAL_SOCKET), exist_ok=True)
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(JOURNAL_SOCKET)
        self.socket.setblocking(False)

    def entries(self):
        found = []
        while True:
            try:
                found.append(parse_native(self.socket.recv(1 << 20)))
            except BlockingIOError:
                return found

    def close(self):
        self.socket.close()


class Webhook:
    """An HTTP server on the sandbox's loopback: records each POST with the
    command lines of every process at that moment, and answers from a script
    of (status, headers, body), or "hang" for an answer that never comes."""

    def __init__(self, answers):
        self.requests, self.argvs, self.answers = [], [], list(answers)
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                outer.requests.append((self.path, self.headers, body))
                outer.argvs.extend(every_argv())
                answer = outer.answers.pop(0) if outer.answers else (204, {}, b"")
                if answer == "hang":
                    outer.release.wait(60)
                    return
                status, headers, payload = answer
                self.send_response(status)
                for key, value in headers.items():
                    self.send_header(key, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/api/webhooks/1/{SECRET}"
        self.sink = f"webhook (http://127.0.0.1:{self.port})"

    def payloads(self):
        # Strict UTF-8 first: valid JSON text is.
        return [json.loads(body.decode("utf-8")) for _, _, body in self.requests]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class AlertTest(SandboxTest):
    def setUp(self):
        super().setUp()
        loopback_up()
        self.box.overlay("/usr/sbin")
        with open("/usr/sbin/sendmail", "w") as f:
            f.write(f'#!/bin/sh\nexec {STUBS}/sendmail "$@"\n')
        os.chmod("/usr/sbin/sendmail", 0o755)
        self.mail_file = os.path.join(self.box.scratch, "mail")
        self.journal = Journal()
        self.addCleanup(self.journal.close)

    def webhook(self, *answers):
        hook = Webhook(answers)
        self.addCleanup(hook.close)
        return hook

    def write_alerts(self, text, mode=0o600, owner=0):
        os.makedirs(os.path.dirname(ALERTS), exist_ok=True)
        with open(ALERTS, "w") as f:
            f.write(text)
        os.chown(ALERTS, owner, 0)
        os.chmod(ALERTS, mode)

    def alert(self, *args, **env):
        return self.box.zarv("alert", *args, env=self.box.env(ZARV_STUB_MAIL=self.mail_file, **env))

    def mails(self):
        """The messages the stub sendmail got, parsed."""
        if not os.path.exists(self.mail_file):
            return []
        with open(self.mail_file, "rb") as f:
            data = f.read()
        return [email.message_from_bytes(m, policy=email.policy.default) for m in data.split(b"\x1e") if m]

    def sendmail_calls(self):
        return [call for call in self.box.stub_calls() if call[0] == "sendmail"]


def subject(message):
    return str(email.header.make_header(email.header.decode_header(message["Subject"])))


class Sinks(AlertTest):
    def test_every_sink_and_the_journal_are_told(self):
        hook = self.webhook()
        self.write_alerts(f"# where alerts go\n\nmail = {ADDRESS}\nwebhook = {hook.url}\n")
        result = self.alert("alpha", ZARV_STUB_SHOW_FAILED="1", **monitor("alpha"))
        self.assertRun(result, 0, NOTIFYING.format("alpha") + RECORDED + MAIL_SENT + f"✅ {hook.sink} に送信しました。\n")
        self.assertNotIn(SECRET.encode(), result.stdout)

        headline = (f"🚨 {HOST}: systemd サーバー 'alpha' は異常終了を繰り返したため、systemd が再起動をやめました "
                    "(結果: exit-code、終了ステータス: 3、自動再起動: 5 回)。")
        lines = [headline, "原因は zarv logs 'alpha' で確認し、直したら zarv start 'alpha' で再び起動できます。",
                 f"ユニット: assettocorsa@alpha.service  (journalctl _SYSTEMD_INVOCATION_ID={INVOCATION})"]
        # The address comes from the message's headers, never the command line.
        self.assertEqual([call[1:] for call in self.sendmail_calls()], [["-t", "-oi"]])
        [mail] = self.mails()
        self.assertEqual(mail["To"], ADDRESS)
        self.assertEqual(subject(mail), f"[zarv] {HOST}: サーバー 'alpha' が停止しました (exit-code)")
        self.assertEqual(mail.get_content(), "\n".join(lines) + "\n")

        [(path, headers, _)] = hook.requests
        self.assertEqual((path, headers["Content-Type"]), (f"/api/webhooks/1/{SECRET}", "application/json"))
        [payload] = hook.payloads()
        self.assertEqual(payload, {"content": "\n".join(lines), "text": "\n".join(lines), "server": "alpha",
                                   "result": "exit-code", "exit_status": 3, "restarts": 5, "host": HOST,
                                   "unit": "assettocorsa@alpha.service", "invocation_id": INVOCATION})
        # While the request was made, no process had the URL in its arguments.
        self.assertTrue(hook.argvs)
        self.assertFalse([argv for argv in hook.argvs if SECRET.encode() in argv])

        [entry] = self.journal.entries()
        self.assertEqual({key: entry[key] for key in ("PRIORITY", "SYSLOG_IDENTIFIER", "MESSAGE_ID", "ZARV_SERVER",
                                                        "ZARV_RESULT", "ZARV_EXIT_STATUS", "ZARV_RESTARTS",
                                                        "ZARV_INVOCATION_ID")},
                         {"PRIORITY": b"4", "SYSLOG_IDENTIFIER": b"zarv", "MESSAGE_ID": MESSAGE_ID.encode(),
                          "ZARV_SERVER": b"alpha", "ZARV_RESULT": b"exit-code", "ZARV_EXIT_STATUS": b"3",
                          "ZARV_RESTARTS": b"5", "ZARV_INVOCATION_ID": INVOCATION.encode()})
        self.assertEqual(entry["MESSAGE"].decode(), headline)

    def test_what_systemd_says_of_the_failure(self):
        cases = [
            # what the handler's environment says, what systemctl show says; result, exit status, restarts
            (monitor("alpha", "signal", "killed", "SEGV"), {}, "signal", "SEGV", 0),
            # No $MONITOR_* (a run by hand, or systemd before 251): as systemctl show has it.
            ({}, {"ZARV_STUB_SHOW_FAILED": "1"}, "start-limit-hit", 3, 5),
            # Another unit's environment is not this one's.
            (monitor("other"), {"ZARV_STUB_SHOW_FAILED": "1"}, "start-limit-hit", 3, 5),
            ({}, {"ZARV_STUB_SHOW_STATUS": "1"}, None, None, None),
        ]
        for n, (environment, shown, result, status, restarts) in enumerate(cases):
            with self.subTest(environment=environment, shown=shown):
                name = f"server{n}"
                hook = self.webhook()
                self.write_alerts(f"webhook = {hook.url}\n")
                outcome = self.alert(name, **{key: value.replace("alpha", name) for key, value in environment.items()},
                                     **shown)
                self.assertRun(outcome, 0, None)
                [payload] = hook.payloads()
                self.assertEqual((payload["result"], payload["exit_status"], payload["restarts"]),
                                 (result, status, restarts))

    def test_any_name_gives_valid_json_and_one_header(self):
        names = [('q"uote', 'q"uote', "q\"uote"), ("back\\slash", "back\\slash", "back\\slash"),
                 ("new\nline", "new\nline", "new\\x0aline"), (b"bad\xffbyte", "bad\ufffdbyte", "bad\\xffbyte")]
        for name, in_json, shown in names:
            with self.subTest(name=name):
                self.box.clear_stub_calls()
                if os.path.exists(self.mail_file):
                    os.unlink(self.mail_file)
                hook = self.webhook()
                self.write_alerts(f"mail = {ADDRESS}\nwebhook = {hook.url}\n")
                raw = name if isinstance(name, bytes) else name.encode()
                result = self.alert(raw)
                self.assertRun(result, 0, None)
                self.assertTrue(result.stdout.decode().startswith(NOTIFYING.format(shown)), result.stdout)
                [payload] = hook.payloads()
                self.assertEqual(payload["server"], in_json)
                self.assertEqual(payload["content"], payload["text"])
                self.assertIn(f"'{shown}'", payload["content"])
                [mail] = self.mails()
                self.assertEqual((mail["To"], len(mail.keys())), (ADDRESS, 6))
                self.assertIn(f"'{shown}'", subject(mail))
                [entry] = self.journal.entries()
                self.assertEqual(entry["ZARV_SERVER"], raw)

    def test_a_sink_that_fails_leaves_the_others(self):
        cases = [
            # webhook's answers, environment; the failure line
            ([(500, {}, b"oops")], {}, "❌ {sink} に送信できませんでした (HTTP 500)。\n"),
            # An answer that never comes ends at the bound.
            (["hang"], {}, "❌ {sink} に送信できませんでした (10 秒以内に応答がありません)。\n"),
            ([], {"ZARV_STUB_FAIL": "-t=75"},
             "✅ {sink} に送信しました。\n❌ mail (admin@example.com) に送信できませんでした (/usr/sbin/sendmail 終了ステータス 75)。\n"),
        ]
        for n, (answers, environment, lines) in enumerate(cases):
            with self.subTest(answers=answers, environment=environment):
                if os.path.exists(self.mail_file):
                    os.unlink(self.mail_file)
                hook = self.webhook(*answers)
                self.write_alerts(f"webhook = {hook.url}\nmail = {ADDRESS}\n")
                result = self.alert(f"server{n}", **environment)
                sent = "" if environment else MAIL_SENT
                # (The stub sendmail's complaint goes to standard error.)
                self.assertRun(result, 1, NOTIFYING.format(f"server{n}") + RECORDED + lines.format(sink=hook.sink) + sent,
                               None)
                self.assertEqual(len(hook.requests), 1)
                self.assertEqual(len(self.mails()), 0 if environment else 1)

    def test_a_429_is_tried_once_more_within_the_bound(self):
        cases = [
            # the answers; whether it went, how many requests
            ([(429, {"Retry-After": "5"}, b'{"message": "rate limited", "retry_after": 0.3, "global": false}')], True, 2),
            ([(429, {"Retry-After": "1"}, b"")], True, 2),
            ([(429, {}, b'{"retry_after": 60}')], False, 1),
            ([(429, {}, b'{"retry_after": 0.1}'), (429, {}, b'{"retry_after": 0.1}')], False, 2),
        ]
        for n, (answers, sent, requests) in enumerate(cases):
            with self.subTest(answers=answers):
                hook = self.webhook(*answers)
                self.write_alerts(f"webhook = {hook.url}\n")
                result = self.alert(f"server{n}")
                self.assertRun(result, 0 if sent else 1, None)
                self.assertEqual(len(hook.requests), requests)
                self.assertEqual(len({body for _, _, body in hook.requests}), 1)
                if n == 2:
                    self.assertIn(f"❌ {hook.sink} に送信できませんでした (HTTP 429 (待つように言われた 60 秒は 10 秒の制限に"
                                  "収まりません))。", result.stdout.decode())


class Configuration(AlertTest):
    def test_a_file_others_may_read_sends_nothing(self):
        cases = [
            # mode, owner; the refusal
            (0o644, 0, "❌ /etc/zarv/alerts.conf は秘密を含むため root の所有で root だけが読めるファイルにしてください"
                       " (所有者 root、モード 0644。chown root:root と chmod 600 で直ります)。"),
            (0o640, 0, "(所有者 root、モード 0640。"),
            (0o602, 0, "(所有者 root、モード 0602。"),
            (0o600, 4242, "(所有者 UID 4242、モード 0600。"),
        ]
        for mode, owner, refusal in cases:
            with self.subTest(mode=oct(mode), owner=owner):
                hook = self.webhook()
                self.write_alerts(f"mail = {ADDRESS}\nwebhook = {hook.url}\n", mode, owner)
                for args in (["alpha"], ["--test"]):
                    result = self.alert(*args)
                    self.assertRun(result, 1, None)
                    self.assertIn(refusal, result.stdout.decode())
                    self.assertTrue(result.stdout.decode().endswith(NOTHING_SENT))
                self.assertEqual((hook.requests, self.sendmail_calls()), ([], []))
                # What happened is in the journal all the same.
                self.assertEqual(len(self.journal.entries()), 1)

    def test_what_the_file_holds(self):
        cases = [
            # the file (None: none); status, the lines after the journal's
            (None, 0, "⚠️ 通知先が設定されていません (/etc/zarv/alerts.conf がありません)。\n"),
            ("# nothing yet\n", 0, "⚠️ /etc/zarv/alerts.conf に通知先 (mail、webhook) がありません。\n"),
            (f"mail = {ADDRESS}\nwebhook https://example.com/{SECRET}\n", 1,
             "❌ /etc/zarv/alerts.conf の 2 行目: 「キー = 値」の形ではありません。" + NOTHING_SENT),
            (f"slack = https://example.com/{SECRET}\n", 1,
             "❌ /etc/zarv/alerts.conf の 1 行目: キーは mail か webhook です。" + NOTHING_SENT),
            (f"webhook = ftp://example.com/{SECRET}\n", 1,
             "❌ /etc/zarv/alerts.conf の 1 行目: webhook の値は http:// か https:// で始まる URL です。" + NOTHING_SENT),
            ("mail =\n", 1, "❌ /etc/zarv/alerts.conf の 1 行目: mail の値がありません。" + NOTHING_SENT),
        ]
        for n, (text, status, lines) in enumerate(cases):
            with self.subTest(text=text):
                if os.path.exists(ALERTS):
                    os.unlink(ALERTS)
                if text is not None:
                    self.write_alerts(text)
                result = self.alert(f"server{n}")
                self.assertRun(result, status, NOTIFYING.format(f"server{n}") + RECORDED + lines)
                self.assertEqual(self.sendmail_calls(), [])

    def test_a_link_is_not_followed(self):
        os.makedirs(os.path.dirname(ALERTS), exist_ok=True)
        secret = os.path.join(self.box.scratch, "alerts")
        with open(secret, "w") as f:
            f.write(f"mail = {ADDRESS}\n")
        os.chmod(secret, 0o600)
        os.symlink(secret, ALERTS)
        result = self.alert("alpha")
        self.assertRun(result, 1, NOTIFYING.format("alpha") + RECORDED +
                       "❌ /etc/zarv/alerts.conf は通常のファイルではありません。" + NOTHING_SENT)
        self.assertEqual(self.sendmail_calls(), [])


class RateLimit(AlertTest):
    def test_one_alert_per_server_in_ten_minutes(self):
        hook = self.webhook()
        self.write_alerts(f"mail = {ADDRESS}\nwebhook = {hook.url}\n")
        self.assertRun(self.alert("alpha"), 0, None)
        again = self.alert("alpha")
        self.assertRun(again, 0, None)
        lines = again.stdout.decode().splitlines()
        self.assertEqual(lines[:2], [NOTIFYING.format("alpha").strip(), RECORDED.strip()])
        self.assertRegex(lines[2], r"^⏳ 'alpha' の通知は \d{4}-\d\d-\d\d \d\d:\d\d:\d\d に送信済みです。同じサーバーの通知は "
                                   r"10 分に 1 回までのため、今回は送信しません。$")
        self.assertEqual(len(lines), 3)
        # Another server is its own.
        self.assertRun(self.alert("beta"), 0, None)
        self.assertEqual((len(hook.requests), len(self.mails())), (2, 2))
        self.assertEqual(len(self.journal.entries()), 3)
        # --test is never held back.
        self.assertRun(self.alert("--test"), 0, None)
        self.assertEqual(len(hook.requests), 3)
        stamps = [entry for entry in os.listdir("/run/zarv") if entry.startswith("alert-")]
        self.assertEqual(len(stamps), 2)
        for stamp in stamps:
            info = os.stat(os.path.join("/run/zarv", stamp))
            self.assertEqual((info.st_uid, info.st_mode & 0o777), (0, 0o600))

    def test_stamps_that_cant_be_believed_hold_nothing_back(self):
        cases = [
            # what is made of /run/zarv; the reason
            (lambda: os.makedirs("/run/zarv", mode=0o777), "/run/zarv: not a directory that only root can change"),
            (lambda: os.symlink("/tmp", "/run/zarv"), "/run/zarv: not a directory"),
        ]
        for n, (make, reason) in enumerate(cases):
            with self.subTest(reason=reason):
                os.system("rm -rf /run/zarv")
                make()
                os.chmod("/run/zarv", 0o777, follow_symlinks=False) if not os.path.islink("/run/zarv") else None
                self.write_alerts(f"mail = {ADDRESS}\n")
                for _ in range(2):
                    result = self.alert("alpha")
                    self.assertRun(result, 0, NOTIFYING.format("alpha") + RECORDED +
                                   f"⚠️ 通知の記録 /run/zarv を使えません ({reason})。送信は続けます。\n" + MAIL_SENT)
        self.assertEqual(len(self.mails()), 4)


class TestMessage(AlertTest):
    def test_a_test_goes_through_every_sink(self):
        hook = self.webhook()
        self.write_alerts(f"mail = {ADDRESS}\nwebhook = {hook.url}\n")
        result = self.alert("--test")
        self.assertRun(result, 0, "🔔 テスト通知を送信します...\n" + MAIL_SENT + f"✅ {hook.sink} に送信しました。\n")
        lines = f"🔔 {HOST}: zarv のテスト通知です。\nこれが届いていれば、systemd サーバーが失敗したときの通知もここに届きます。"
        self.assertEqual(hook.payloads(), [{"content": lines, "text": lines, "server": None, "result": None,
                                            "exit_status": None, "restarts": None, "host": HOST, "test": True}])
        [mail] = self.mails()
        self.assertEqual((subject(mail), mail.get_content()), (f"[zarv] {HOST}: テスト通知", lines + "\n"))
        self.assertEqual(self.journal.entries(), [])

    def test_a_test_that_can_not_go_fails(self):
        cases = [
            # the file, the webhook's answer; the last line
            (None, None, "❌ 通知先が設定されていません (/etc/zarv/alerts.conf がありません)。\n"),
            ("", None, "❌ /etc/zarv/alerts.conf に通知先 (mail、webhook) がありません。\n"),
            ("webhook = {url}\n", (502, {}, b""), "❌ {sink} に送信できませんでした (HTTP 502)。\n"),
        ]
        for text, answer, last in cases:
            with self.subTest(text=text, answer=answer):
                if os.path.exists(ALERTS):
                    os.unlink(ALERTS)
                hook = self.webhook(*([answer] if answer else []))
                if text is not None:
                    self.write_alerts(text.format(url=hook.url))
                result = self.alert("--test")
                self.assertRun(result, 1, None)
                self.assertTrue(result.stdout.decode().endswith(last.format(sink=hook.sink)), result.stdout)

    def test_usage(self):
        for args in ([], ["--test", "alpha"]):
            with self.subTest(args=args):
                result = self.alert(*args)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertIn(b"usage: zarv alert [-h] [--test] [name]", result.stderr)


class DirectServers(AlertTest):
    NO_ALERTS = ("⚠️ 手動サーバーは異常終了しても通知されません (/etc/zarv/alerts.conf の通知先に知らせるのは "
                 "systemd 管理サーバーだけです)。")

    def test_check_says_direct_servers_get_no_alerts(self):
        self.box.write_registry(python_text({"alpha": server_record("alpha", use_systemd=True),
                                             "practice": server_record("practice")}))
        for configured in (False, True):
            with self.subTest(configured=configured):
                if configured:
                    self.write_alerts(f"mail = {ADDRESS}\n")
                lines = self.box.zarv("check").stdout.decode().splitlines()
                direct = lines[lines.index("==== 手動サーバー 'practice' ===="):]
                self.assertEqual(direct.count(self.NO_ALERTS), int(configured), lines)
                self.assertNotIn(self.NO_ALERTS, lines[:lines.index("==== 手動サーバー 'practice' ====")])


class ComingBack(SandboxTest):
    """start and restart of a unit that systemd gave up on reset it first:
    systemd refuses both until then (restart reloads nothing that would
    reset the count)."""

    RESETTING = "🧹 systemd ユニット assettocorsa@alpha.service は失敗状態です (start-limit-hit)。systemctl reset-failed でリセットします...\n"

    def setUp(self):
        super().setUp()
        self.box.write_registry(python_text({"alpha": server_record("alpha", use_systemd=True)}))

    def test_start_and_restart_reset_a_failed_unit(self):
        cases = [
            # verb, environment; status, the calls of systemctl that follow the first line
            ("restart", {}, 0, [["reset-failed"], ["restart"]]),
            ("start", {}, 0, [["enable"], ["reset-failed"], ["start"]]),
            # A status of 1 is sudo's too: sudo is asked whether it ran the call.
            ("restart", {"ZARV_STUB_FAIL": "reset-failed=1"}, 1, [["reset-failed"], ["-n", "-l", "reset-failed"]]),
        ]
        for verb, environment, status, calls in cases:
            with self.subTest(verb=verb, environment=environment):
                self.box.clear_stub_calls()
                result = self.box.zarv(verb, "alpha", env=self.box.env(ZARV_STUB_SHOW_FAILED="1", **environment))
                self.assertRun(result, status, None, None)
                self.assertIn(self.RESETTING, result.stdout.decode())
                if status:
                    self.assertTrue(result.stdout.decode().endswith(
                        self.RESETTING + "❌ systemctl reset-failed に失敗しました (終了ステータス 1)。\n"))
                self.assertEqual([call[1:] for call in self.box.sudo_calls()],
                                 [[*call[:-1], "systemctl", call[-1], unit("alpha")] for call in calls])

    def test_every_view_shows_a_unit_systemd_gave_up_on(self):
        env = self.box.env(ZARV_STUB_SHOW_FAILED="1", TZ="UTC")
        result = self.box.zarv("status", "alpha", env=env)
        self.assertRun(result, 3, stderr=None)
        self.assertIn("⚠️ systemd は 'alpha' の起動をあきらめました (結果: start-limit-hit、自動再起動 5 回)。"
                      "原因を直してから zarv start 'alpha' で起動し直せます。\n", result.stdout.decode())
        unit = json.loads(self.box.zarv("status", "alpha", "--json", env=env).stdout)["unit"]
        self.assertEqual(unit["failed"], {"result": "start-limit-hit", "restarts": 5, "start_again": "zarv start alpha"})
        row = json.loads(self.box.zarv("status", "--all", "--json", env=env).stdout)["servers"][0]
        self.assertEqual((row["state"], row["result"]), ("failed", "start-limit-hit"))
        table = self.box.zarv("status", "--all", env=env).stdout.decode().splitlines()
        self.assertEqual(table[1].split()[:3], ["alpha", "systemd", "失敗"])
        self.assertIn("(start-limit-hit)", table[1])
        self.assertIn("⚠️ 'alpha': systemd は起動をあきらめました。原因を直してから zarv start 'alpha' で起動し直せます。", table)
        metrics = parse(self.box.zarv("status", "--all", "--prometheus", env=env).stdout)
        self.assertEqual(metrics["zarv_server_failed"].values(name="alpha", result="start-limit-hit"), [1])
        # Once started again, nothing of it is left in the views.
        self.assertRun(self.box.zarv("start", "alpha", env=env), 0, None, None)
        self.assertNotIn("あきらめました", self.box.zarv("status", "alpha", env=env).stdout.decode())
        self.assertEqual(json.loads(self.box.zarv("status", "alpha", "--json", env=env).stdout)["unit"]["failed"], None)

    def test_a_unit_that_did_not_fail_is_not_reset(self):
        result = self.box.zarv("restart", "alpha")
        self.assertRun(result, 0, None, None)
        self.assertNotIn("🧹", result.stdout.decode())
        self.assertEqual([call[2] for call in self.box.sudo_calls()], ["restart"])
