// alert: tells that systemd gave up on a server (the template's OnFailure=
// runs it through zarv-notify@NAME.service), in the journal and through the
// sinks of ALERTS_FILE; with --test, sends a test message through each sink.

#include <unistd.h>

#include <boost/json/object.hpp>

#include "commands/commands.hpp"
#include "commands/json_output.hpp"
#include "console.hpp"
#include "control/alert_config.hpp"
#include "control/alert_gate.hpp"
#include "control/alert_sinks.hpp"
#include "control/systemd.hpp"
#include "control/unit_failure.hpp"
#include "paths.hpp"
#include "program.hpp"
#include "utf8.hpp"

extern char** environ;

namespace {

// At most one alert per server in this while; the journal records every one.
constexpr std::chrono::minutes ALERT_INTERVAL{10};
// The journal entry of an alert, for `journalctl MESSAGE_ID=...`.
constexpr const char* ALERT_MESSAGE_ID = "95020cacc82e494aa9ee43290770365a";
constexpr const char* JOURNAL_WARNING = "4";
// A name is shown in a message up to this many characters.
constexpr size_t SHOWN_NAME_CHARACTERS = 100;
// An encoded word of the Subject: header holds this many bytes of text at
// most, so that it stays within the 75 characters a word may have.
constexpr size_t SUBJECT_WORD_BYTES = 45;

// The name as a message shows it: control characters and bytes that are no
// UTF-8 escaped, and cut at SHOWN_NAME_CHARACTERS.
std::string shown(std::string_view text) {
  const std::string escaped = escape_control(text);
  size_t position = 0;
  for (size_t count = 0; position < escaped.size(); ++count) {
    if (count == SHOWN_NAME_CHARACTERS) return escaped.substr(0, position) + "…";
    const std::optional<Utf8Char> c = decode_utf8(escaped, position);
    position += c ? c->length : 1;
  }
  return escaped;
}

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "?";
  return shown(name);
}

// The environment systemd gave the OnFailure= handler.
std::vector<std::string> environment() {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable; ++variable) variables.emplace_back(*variable);
  return variables;
}

std::string or_unknown(const std::string& text) { return text.empty() ? "不明" : text; }

std::string exit_text(const FailureReport& report) {
  if (report.exit_status.empty()) return "不明";
  if (report.exit_code == "exited") return report.exit_status;
  return "シグナル SIG" + report.exit_status;
}

std::string restarts_text(const FailureReport& report) {
  return report.restarts ? std::to_string(*report.restarts) + " 回" : "不明";
}

// What an alert says, line by line: the first is the headline.
std::vector<std::string> alert_lines(const std::string& name, const FailureReport& report, const std::string& host) {
  const std::string who = "'" + shown(name) + "'";
  return {
      "🚨 " + host + ": systemd サーバー " + who + " は異常終了を繰り返したため、systemd が再起動をやめました (結果: " +
          or_unknown(report.result) + "、終了ステータス: " + exit_text(report) + "、自動再起動: " + restarts_text(report) +
          ")。",
      std::string("原因は ") + PROGRAM + " logs " + who + " で確認し、直したら " + PROGRAM + " start " + who +
          " で再び起動できます。",
      "ユニット: " + shown(unit_instance_name(name)) +
          (report.invocation_id.empty() ? "" : "  (journalctl _SYSTEMD_INVOCATION_ID=" + shown(report.invocation_id) + ")"),
  };
}

std::vector<std::string> test_lines(const std::string& host) {
  return {"🔔 " + host + ": " + PROGRAM + " のテスト通知です。",
          "これが届いていれば、systemd サーバーが失敗したときの通知もここに届きます。"};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// systemd's exit status as JSON: a number when the process exited, the
// signal's name (SEGV) when it was killed, null when unknown.
boost::json::value exit_status_json(const FailureReport& report) {
  if (report.exit_status.empty()) return nullptr;
  if (report.exit_code == "exited") {
    try {
      return std::stoll(report.exit_status);
    } catch (const std::exception&) {
    }
  }
  return boost::json::string(report.exit_status);
}

boost::json::value text_or_null(const std::string& text) {
  return text.empty() ? boost::json::value(nullptr) : boost::json::value(text);
}

std::string base64(std::string_view bytes) {
  static constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += DIGITS[(group >> 18) & 63];
    text += DIGITS[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? DIGITS[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? DIGITS[group & 63] : '=';
  }
  return text;
}

// A header's text as encoded words (RFC 2047), cut between characters and
// folded onto lines of their own, so that any text is one valid header.
std::string encoded_header(std::string_view text) {
  std::string header;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size()) {
      const std::optional<Utf8Char> c = decode_utf8(text, end);
      const size_t length = c ? c->length : 1;
      if (end + length - start > SUBJECT_WORD_BYTES) break;
      end += length;
    }
    header += (header.empty() ? "" : "\n ") + std::string("=?UTF-8?B?") + base64(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return header;
}

std::string mail_text(const std::string& address, const std::string& subject, const std::vector<std::string>& lines) {
  return "To: " + address + "\nSubject: " + encoded_header(subject) +
         "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n"
         "Auto-Submitted: auto-generated\n\n" +
         joined(lines) + "\n";
}

// What goes out through every sink: the mail's subject and lines, and the
// webhook's JSON object (its `content` and `text` hold the lines).
struct Alert {
  std::string subject;
  std::vector<std::string> lines;
  boost::json::object members;
};

std::string webhook_json(const Alert& alert) {
  boost::json::object document{{"content", joined(alert.lines)}, {"text", joined(alert.lines)}};
  for (const auto& member : alert.members) document[member.key()] = member.value();
  return json_text(document);
}

// Sends the alert through each sink on its own: true when every one took it.
bool send_to_sinks(const std::vector<AlertSink>& sinks, const Alert& alert) {
  bool all_sent = true;
  for (const AlertSink& sink : sinks) {
    const SinkOutcome outcome = sink.kind == AlertSink::Kind::mail
                                    ? send_mail(mail_text(sink.target, alert.subject, alert.lines))
                                    : post_webhook(sink.target, webhook_json(alert));
    if (outcome.sent) {
      say("✅ " + sink_name(sink) + " に送信しました。");
    } else {
      say("❌ " + sink_name(sink) + " に送信できませんでした (" + outcome.reason + ")。");
      all_sent = false;
    }
  }
  return all_sent;
}

// The sinks of ALERTS_FILE; nothing after one line saying why there are
// none to send to. A file that can't be believed or read is a ❌ line
// (`failed` set), one that is missing or lists no sink a ⚠️ line, or with
// `needed` a ❌ line too.
std::optional<std::vector<AlertSink>> configured_sinks(bool needed, bool& failed) {
  const AlertConfig config = read_alert_config(ALERTS_FILE);
  const std::string nothing_sent = "何も送信していません。";
  failed = true;
  switch (config.outcome) {
    case AlertConfig::Outcome::loaded: break;
    case AlertConfig::Outcome::missing:
      failed = needed;
      say(std::string(needed ? "❌ " : "⚠️ ") + "通知先が設定されていません (" + ALERTS_FILE + " がありません)。");
      return std::nullopt;
    case AlertConfig::Outcome::unreadable:
      say("❌ " + ALERTS_FILE + " を読めません (" + std::strerror(config.error) + ")。" + nothing_sent);
      return std::nullopt;
    case AlertConfig::Outcome::not_regular:
      say("❌ " + ALERTS_FILE + " は通常のファイルではありません。" + nothing_sent);
      return std::nullopt;
    case AlertConfig::Outcome::exposed: {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(config.mode));
      say("❌ " + ALERTS_FILE + " は秘密を含むため root の所有で root だけが読めるファイルにしてください (所有者 " +
          account_text(config.owner) + "、モード " + mode + "。chown root:root と chmod 600 で直ります)。" + nothing_sent);
      return std::nullopt;
    }
    case AlertConfig::Outcome::invalid:
      say("❌ " + ALERTS_FILE + " の " + std::to_string(config.line) + " 行目: " + config.reason + "。" + nothing_sent);
      return std::nullopt;
  }
  if (config.sinks.empty()) {
    failed = needed;
    say(std::string(needed ? "❌ " : "⚠️ ") + ALERTS_FILE + " に通知先 (mail、webhook) がありません。");
    return std::nullopt;
  }
  failed = false;
  return config.sinks;
}

int send_test() {
  bool failed = false;
  const std::optional<std::vector<AlertSink>> sinks = configured_sinks(true, failed);
  if (!sinks) return 1;
  const std::string host = host_name();
  say("🔔 テスト通知を送信します...");
  const Alert alert{"[" + std::string(PROGRAM) + "] " + host + ": テスト通知", test_lines(host),
                    {{"server", nullptr},
                     {"result", nullptr},
                     {"exit_status", nullptr},
                     {"restarts", nullptr},
                     {"host", host},
                     {"test", true}}};
  return send_to_sinks(*sinks, alert) ? 0 : 1;
}

// The journal's entry of the alert, whatever is sent.
bool record_in_journal(const std::string& name, const std::string& unit, const FailureReport& report,
                       const std::string& headline) {
  const SinkOutcome journal = write_journal({
      {"MESSAGE", headline},
      {"PRIORITY", JOURNAL_WARNING},
      {"SYSLOG_IDENTIFIER", PROGRAM},
      {"MESSAGE_ID", ALERT_MESSAGE_ID},
      {"ZARV_SERVER", name},
      {"ZARV_UNIT", unit},
      {"ZARV_RESULT", report.result},
      {"ZARV_EXIT_CODE", report.exit_code},
      {"ZARV_EXIT_STATUS", report.exit_status},
      {"ZARV_RESTARTS", report.restarts ? std::to_string(*report.restarts) : ""},
      {"ZARV_INVOCATION_ID", report.invocation_id},
  });
  if (journal.sent) {
    say(std::string("📜 ジャーナルに記録しました (journalctl MESSAGE_ID=") + ALERT_MESSAGE_ID + ")。");
  } else {
    say("❌ ジャーナルに記録できませんでした (" + journal.reason + ")。");
  }
  return journal.sent;
}

int send_alert(const std::string& name) {
  const std::string unit = unit_instance_name(name);
  const UnitShow show = show_unit(unit, FAILURE_KEYS);
  if (show.result.status != 0) {
    say("⚠️ systemctl show に失敗しました " + exit_status_text(show.result) + "ユニットの状態は分かりません。");
  }
  const FailureReport report = failure_report(unit, environment(), show.properties);
  const std::string host = host_name();
  const std::vector<std::string> lines = alert_lines(name, report, host);
  say("🚨 systemd サーバー '" + shown(name) + "' の失敗を通知します...");
  const bool recorded = record_in_journal(name, unit, report, lines.front());

  bool failed = false;
  const std::optional<std::vector<AlertSink>> sinks = configured_sinks(false, failed);
  if (!sinks) return failed || !recorded ? 1 : 0;
  const AlertGate gate = pass_alert_gate(RUN_DIR, name, ALERT_INTERVAL);
  if (gate.outcome == AlertGate::Outcome::recent) {
    const std::optional<std::string> when = gate.sent_at ? local_time_text(static_cast<time_t>(*gate.sent_at)) : std::nullopt;
    say("⏳ '" + shown(name) + "' の通知は " + when.value_or("少し前") + " に送信済みです。同じサーバーの通知は " +
        std::to_string(ALERT_INTERVAL.count()) + " 分に 1 回までのため、今回は送信しません。");
    return recorded ? 0 : 1;
  }
  if (gate.outcome == AlertGate::Outcome::unknown) {
    say("⚠️ 通知の記録 " + RUN_DIR + " を使えません (" + gate.reason + ")。送信は続けます。");
  }
  const Alert alert{"[" + std::string(PROGRAM) + "] " + host + ": サーバー '" + shown(name) + "' が停止しました (" +
                        or_unknown(report.result) + ")",
                    lines,
                    {{"server", name},
                     {"result", text_or_null(report.result)},
                     {"exit_status", exit_status_json(report)},
                     {"restarts", report.restarts ? boost::json::value(*report.restarts) : boost::json::value(nullptr)},
                     {"host", host},
                     {"unit", unit},
                     {"invocation_id", text_or_null(report.invocation_id)}}};
  const bool sent = send_to_sinks(*sinks, alert);
  return sent && recorded ? 0 : 1;
}

}  // namespace

int alert_server(const Invocation& invocation) {
  return invocation.test ? send_test() : send_alert(*invocation.name);
}
