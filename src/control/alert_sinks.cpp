/*
 * Holds the senders for an alert: a mail piped to sendmail, a JSON POST through libcurl, and an
 * entry in the systemd journal. Each returns a success flag and, on failure, a short reason for a
 * message. Mail and webhook work within a time bound given by the caller, and a webhook answered
 * with 429 gets one more try inside that same bound. The libraries are opened at first use, and
 * their function pointers are kept for the rest of the process.
 */
#include "control/alert_sinks.hpp"

#include <dlfcn.h>
#include <sys/uio.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

// Only the declarations: both libraries are loaded when an alert goes out,
// so that no other run pays for loading them (and their own libraries).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <systemd/sd-journal.h>

#include "control/runner.hpp"
#include "loaded_library.hpp"
#include "program.hpp"

namespace {

constexpr const char* SENDMAIL = "/usr/sbin/sendmail";
constexpr const char* LIBCURL = "libcurl.so.4";
constexpr const char* LIBSYSTEMD = "libsystemd.so.0";
// The most of a webhook's answer that is kept, for a 429's retry_after.
constexpr size_t MAX_ANSWER = 64 * 1024;
// A 429 that names no wait is tried again after this.
constexpr double DEFAULT_RETRY_SECONDS = 1.0;

struct Libcurl {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The static is initialized once, even with several threads, and a failure is remembered too:
// later calls return null without trying again. The table is all or nothing, so callers need no
// check of single functions. On success the library is left open, because the pointers lead into
// it.
const Libcurl* libcurl() {
  static const std::optional<Libcurl> loaded = []() -> std::optional<Libcurl> {
    void* library = dlopen(LIBCURL, RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::nullopt;
    Libcurl curl;
    if (!look_up(library, "curl_easy_init", curl.easy_init) || !look_up(library, "curl_easy_setopt", curl.easy_setopt) ||
        !look_up(library, "curl_easy_perform", curl.easy_perform) ||
        !look_up(library, "curl_easy_getinfo", curl.easy_getinfo) ||
        !look_up(library, "curl_easy_cleanup", curl.easy_cleanup) ||
        !look_up(library, "curl_easy_strerror", curl.easy_strerror) ||
        !look_up(library, "curl_slist_append", curl.slist_append) ||
        !look_up(library, "curl_slist_free_all", curl.slist_free_all)) {
      dlclose(library);
      return std::nullopt;
    }
    return curl;
  }();
  return loaded ? &*loaded : nullptr;
}

using JournalSendv = int (*)(const struct iovec* iov, int n);

// Works like libcurl(), with a null pointer as the remembered failure.
JournalSendv journal_sendv() {
  static const JournalSendv loaded = []() -> JournalSendv {
    void* library = dlopen(LIBSYSTEMD, RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    JournalSendv sendv = nullptr;
    if (!look_up(library, "sd_journal_sendv", sendv)) dlclose(library);
    return sendv;
  }();
  return loaded;
}

// What one POST got back.
struct Answer {
  CURLcode code = CURLE_OK;
  // Stays 0 unless the transfer completed, so it means something only when code is CURLE_OK.
  long status = 0;
  std::string body;
  std::string retry_after;  // the Retry-After header's value
};

// Keeps the body up to MAX_ANSWER and drops the rest: with 65530 bytes held and 10 arriving, 6 are
// appended. The inner min keeps the unsigned subtraction from wrapping.
size_t take_body(char* data, size_t size, size_t count, void* answer) {
  std::string& body = static_cast<Answer*>(answer)->body;
  const size_t bytes = size * count;
  body.append(data, std::min(bytes, MAX_ANSWER - std::min(MAX_ANSWER, body.size())));
  // The full count is returned even when bytes were dropped, since libcurl takes a smaller one as
  // a write error and aborts the transfer.
  return bytes;
}

size_t take_header(char* data, size_t size, size_t count, void* answer) {
  const size_t bytes = size * count;
  constexpr std::string_view NAME = "retry-after:";
  std::string_view line(data, bytes);
  // libcurl passes header lines without a terminating zero, so the length is checked before the
  // comparison. Header names are case-insensitive. From "Retry-After: 30" with its line end, "30"
  // is kept.
  if (line.size() > NAME.size() && strncasecmp(line.data(), NAME.data(), NAME.size()) == 0) {
    line.remove_prefix(NAME.size());
    const size_t begin = line.find_first_not_of(" \t");
    const size_t end = line.find_last_not_of(" \t\r\n");
    static_cast<Answer*>(answer)->retry_after =
        begin == std::string_view::npos ? "" : std::string(line.substr(begin, end - begin + 1));
  }
  return bytes;
}

Answer post_once(const Libcurl& curl, const std::string& url, const std::string& json, std::chrono::milliseconds bound) {
  Answer answer;
  CURL* handle = curl.easy_init();
  if (!handle) {
    answer.code = CURLE_FAILED_INIT;
    return answer;
  }
  curl_slist* headers = curl.slist_append(nullptr, "Content-Type: application/json");
  // A name with nothing after the colon removes that header, so libcurl does not hold back a
  // larger body while it waits for "100 Continue".
  if (headers) headers = curl.slist_append(headers, "Expect:");
  const std::string agent = std::string(PROGRAM) + "/" + VERSION;
  // At least 1, because libcurl reads a timeout of 0 as no limit. A retry can arrive here with
  // nothing left of its time, as a sleep may last longer than asked.
  const long milliseconds = std::max<long>(1, static_cast<long>(bound.count()));
  curl.easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its 3xx status comes back and post_webhook() reports it as a
  // failure.
  curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds);
  curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds);
  curl.easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
  curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  // Setting this also makes the request a POST. libcurl does not copy the data, so json has to
  // stay unchanged until the transfer is over.
  curl.easy_setopt(handle, CURLOPT_POSTFIELDS, json.data());
  curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, take_body);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, take_header);
  curl.easy_setopt(handle, CURLOPT_HEADERDATA, &answer);
  // Without the header list nothing is sent, as the body would go out under the wrong content
  // type.
  answer.code = headers ? curl.easy_perform(handle) : CURLE_OUT_OF_MEMORY;
  if (answer.code == CURLE_OK) curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  // The handle refers to the header list, so the list is freed after it.
  curl.easy_cleanup(handle);
  curl.slist_free_all(headers);
  return answer;
}

// Rounds up to whole seconds: 1500 ms gives "2", and 1 ms gives "1" and not "0".
std::string seconds_text(std::chrono::milliseconds duration) {
  return std::to_string((duration.count() + 999) / 1000);
}

}  // namespace

SinkOutcome send_mail(const std::string& message, std::chrono::milliseconds bound) {
  bool timed_out = false;
  // With -t sendmail takes the recipients from the message's own headers, so the message must
  // carry them. With -oi a line holding a single dot does not end the mail.
  const RunResult result = run_with_input({SENDMAIL, "-t", "-oi"}, message, bound, timed_out);
  if (result.start_error) return {false, std::string(SENDMAIL) + " を実行できません: " + start_failure_reason(result)};
  if (timed_out) return {false, std::string(SENDMAIL) + " が " + seconds_text(bound) + " 秒以内に終わりませんでした"};
  if (result.status != 0) return {false, std::string(SENDMAIL) + " 終了ステータス " + std::to_string(result.status)};
  return {true, ""};
}

// The wait a 429 asks for, or -1 when it names none that can be used. The JSON body comes first
// and may give fractions such as 0.35; if it is not JSON, or its value is negative or no number,
// the header is tried. The header has to be a whole number of seconds throughout, so its date form
// gives -1.
double retry_after_seconds(const std::string& body, const std::string& retry_after_header) {
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(body, error);
  if (!error && parsed.is_object()) {
    if (const boost::json::value* wait = parsed.get_object().if_contains("retry_after")) {
      if (wait->is_number()) {
        const double seconds = wait->to_number<double>();
        if (std::isfinite(seconds) && seconds >= 0) return seconds;
      }
    }
  }
  long long seconds = 0;
  const char* end = retry_after_header.data() + retry_after_header.size();
  const auto [last, failed] = std::from_chars(retry_after_header.data(), end, seconds);
  if (!retry_after_header.empty() && failed == std::errc() && last == end && seconds >= 0)
    return static_cast<double>(seconds);
  return -1;
}

SinkOutcome post_webhook(const std::string& url, const std::string& json, std::chrono::milliseconds bound) {
  const Libcurl* curl = libcurl();
  if (!curl) return {false, std::string(LIBCURL) + " を読み込めません (libcurl4 パッケージが必要です)"};
  // One deadline covers the first try, the pause and the second try.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  Answer answer = post_once(*curl, url, json, bound);
  if (answer.code == CURLE_OK && answer.status == 429) {
    double wait = retry_after_seconds(answer.body, answer.retry_after);
    if (wait < 0) wait = DEFAULT_RETRY_SECONDS;
    const std::chrono::milliseconds pause{static_cast<long long>(std::ceil(wait * 1000))};
    // A wait that would use up the remaining time fails at once instead of sleeping for nothing.
    // With a bound of 10 s and a 429 after 2 s, a wait of 3 s leaves about 5 s for the second try,
    // while a wait of 8 s is refused.
    if (pause >= left()) {
      return {false, "HTTP 429 (待つように言われた " + std::to_string(static_cast<long long>(std::ceil(wait))) +
                         " 秒は " + seconds_text(bound) + " 秒の制限に収まりません)"};
    }
    std::this_thread::sleep_for(pause);
    // There is no loop: a second 429 falls through to the status test below and is reported as
    // "HTTP 429".
    answer = post_once(*curl, url, json, left());
  }
  if (answer.code == CURLE_OPERATION_TIMEDOUT) return {false, seconds_text(bound) + " 秒以内に応答がありません"};
  if (answer.code != CURLE_OK) return {false, curl->easy_strerror(answer.code)};
  if (answer.status < 200 || answer.status > 299) return {false, "HTTP " + std::to_string(answer.status)};
  return {true, ""};
}

SinkOutcome write_journal(const JournalFields& fields) {
  const JournalSendv sendv = journal_sendv();
  if (!sendv) return {false, std::string(LIBSYSTEMD) + " を読み込めません"};
  std::vector<std::string> entries;
  entries.reserve(fields.size());
  for (const auto& [field, value] : fields) entries.push_back(field + "=" + value);
  std::vector<iovec> vector;
  // The iovecs point into the strings' own buffers, so entries must be complete before this loop
  // and unchanged until the send. Lengths are explicit, which lets a value contain line feeds.
  for (std::string& entry : entries) vector.push_back({entry.data(), entry.size()});
  // The journal call returns a negative errno value and does not set errno, hence the sign change.
  if (const int error = sendv(vector.data(), static_cast<int>(vector.size())); error < 0) return {false, std::strerror(-error)};
  return {true, ""};
}
