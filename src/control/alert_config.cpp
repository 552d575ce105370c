/*
 * Turns the alert configuration into a list of sinks, or into an outcome that says why there is
 * none. The file is opened once and then judged and read through that one descriptor: type first,
 * then owner and mode, then size, and only then is its text parsed. One bad line makes the whole
 * configuration invalid. Sinks that passed can later be named for messages without showing a
 * webhook's secret parts.
 */
#include "control/alert_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "files.hpp"
#include "utf8.hpp"

namespace {

// More than this is no list of sinks.
constexpr size_t MAX_CONFIG_SIZE = 64 * 1024;
constexpr std::string_view MAIL_KEY = "mail";
constexpr std::string_view WEBHOOK_KEY = "webhook";
constexpr std::string_view SCHEMES[] = {"http://", "https://"};

std::string_view trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

bool has_control(std::string_view text) {
  // The bytes must be unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative, count
  // as below 0x20 and get Japanese text refused.
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool starts_with_scheme(std::string_view url) {
  for (const std::string_view scheme : SCHEMES) {
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

// The sinks of the file's text; `invalid` at the first line that is none.
AlertConfig parse(std::string_view text) {
  AlertConfig config;
  config.outcome = AlertConfig::Outcome::loaded;
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimmed(text.substr(start, end - start));
    // Moves on before any continue below. After a last line without a line feed this is size + 1,
    // which ends the loop as well.
    start = end + 1;
    ++number;
    if (line.empty() || line.front() == '#') continue;
    // Sinks already collected are dropped, so a caller gets either the full list or none of it.
    const auto invalid = [&](std::string reason) {
      config.outcome = AlertConfig::Outcome::invalid;
      config.line = number;
      config.reason = std::move(reason);
      config.sinks.clear();
      return config;
    };
    // The first = splits the line, so a URL value may hold more of them, as in a query "?a=b".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return invalid("「キー = 値」の形ではありません");
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key != MAIL_KEY && key != WEBHOOK_KEY) return invalid("キーは mail か webhook です");
    if (value.empty()) return invalid(std::string(key) + " の値がありません");
    if (has_control(value) || !is_valid_utf8(value)) return invalid(std::string(key) + " の値に使えない文字があります");
    if (key == WEBHOOK_KEY && !starts_with_scheme(value))
      return invalid("webhook の値は http:// か https:// で始まる URL です");
    config.sinks.push_back(
        {key == MAIL_KEY ? AlertSink::Kind::mail : AlertSink::Kind::webhook, std::string(value), number});
  }
  return config;
}

}  // namespace

AlertConfig read_alert_config(const std::string& path) {
  AlertConfig config;
  // Not blocking on a FIFO, and no link followed: root's file, or nothing.
  const FileDescriptor file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return config;
    // With O_NOFOLLOW, a link as the last part of the path fails with ELOOP, which is reported as
    // a wrong file type and not as a read error.
    config.outcome = errno == ELOOP ? AlertConfig::Outcome::not_regular : AlertConfig::Outcome::unreadable;
    config.error = errno;
    return config;
  }
  struct stat st;
  if (fstat(file.fd, &st) != 0) {
    config.outcome = AlertConfig::Outcome::unreadable;
    config.error = errno;
    return config;
  }
  if (!S_ISREG(st.st_mode)) {
    config.outcome = AlertConfig::Outcome::not_regular;
    return config;
  }
  // Any permission bit for group or others is enough: 0640 & 077 is 040, so it is exposed, while
  // 0600 gives 0 and passes.
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
    config.outcome = AlertConfig::Outcome::exposed;
    config.owner = st.st_uid;
    config.mode = st.st_mode & 07777;
    return config;
  }
  const ReadResult read = read_open_file(file.fd, MAX_CONFIG_SIZE);
  if (read.outcome != ReadOutcome::content) {
    config.outcome = AlertConfig::Outcome::unreadable;
    config.error = read.outcome == ReadOutcome::error ? read.error : EFBIG;
    return config;
  }
  return parse(read.content);
}

// Needs a webhook target that contains "://", which parse() ensures. The rest is cut at the path,
// query or fragment first, so that an @ in those is not taken for the end of the credentials;
// "u:p@host:8443/hook?k=v" becomes "host:8443".
std::string sink_name(const AlertSink& sink) {
  if (sink.kind == AlertSink::Kind::mail) return "mail (" + escape_control(sink.target) + ")";
  std::string_view url = sink.target;
  const size_t scheme_end = url.find("://");
  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // user:password@ before the host is a secret as well.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return "webhook (" + std::string(scheme) + "://" + escape_control(rest) + ")";
}
