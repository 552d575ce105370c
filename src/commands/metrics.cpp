// status --all --prometheus: the text exposition format, version 0.0.4.
// Every family gets its HELP and TYPE lines even when no server has a
// sample of it, so that a scrape always tells what is exported. Every value
// is an integer, written with std::to_string, which the locale does not
// touch.

#include "commands/metrics.hpp"

#include "utf8.hpp"

namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// Builds one line in the form `metric{label="value",...} value` and adds no line feed, so each
// caller appends its own. Only the label values are escaped; the metric and label names go out as
// given and must already be legal. For example, labels name=a and mode=direct with value 1 give
// `zarv_server_up{name="a",mode="direct"} 1`.
std::string sample(const char* metric, const Labels& labels, long long value) {
  std::string line = metric;
  if (!labels.empty()) {
    line += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) line += ',';
      line += std::string(labels[i].first) + "=\"" + prometheus_label_value(labels[i].second) + '"';
    }
    line += '}';
  }
  return line + ' ' + std::to_string(value);
}

// Must be called once for a metric, before its first sample. The help text is written as it
// stands, so it may hold no line feed or backslash.
void family(std::string& text, const char* metric, const char* type, const char* help) {
  text += std::string("# HELP ") + metric + ' ' + help + '\n';
  text += std::string("# TYPE ") + metric + ' ' + type + '\n';
}

// Writes a whole family with at most one sample for each server. The header goes out before the
// loop, so it appears even when value() has nothing for any server. Since value is a plain
// function pointer, the lambdas passed here can't capture anything.
void gauge_per_server(std::string& text, const std::vector<ServerMetrics>& servers, const char* metric, const char* help,
                      std::optional<long long> (*value)(const ServerMetrics&), bool with_mode = false,
                      const char* type = "gauge") {
  family(text, metric, type, help);
  for (const ServerMetrics& server : servers) {
    const std::optional<long long> number = value(server);
    if (!number) continue;
    Labels labels = {{"name", server.name}};
    if (with_mode) labels.emplace_back("mode", server.mode);
    text += sample(metric, labels, *number) + '\n';
  }
}

// Keeps three cases apart: unknown stays nullopt and so yields no sample, while a known false
// becomes a real 0.
std::optional<long long> flag(const std::optional<bool>& value) {
  if (!value) return std::nullopt;
  return *value ? 1 : 0;
}

}  // namespace

std::string prometheus_label_value(std::string_view text) {
  std::string escaped;
  for (size_t pos = 0; pos < text.size();) {
    const std::optional<Utf8Char> c = decode_utf8(text, pos);
    if (!c) {
      // Only one byte is skipped, so decoding starts again at the very next one and a good
      // character after a bad byte is kept: a, 0xFF, b becomes a, U+FFFD, b.
      escaped += "\xEF\xBF\xBD";
      ++pos;
      continue;
    }
    // Input is escaped in a single pass, so a backslash added here is never escaped a second time.
    // The two characters `\"` come out as the four `\\\"`.
    if (c->code_point == '\\') escaped += "\\\\";
    else if (c->code_point == '"') escaped += "\\\"";
    else if (c->code_point == '\n') escaped += "\\n";
    else escaped.append(text.substr(pos, c->length));
    pos += c->length;
  }
  return escaped;
}

// Goes through all the servers again for every metric, because the format wants the lines of one
// metric together in one group.
std::string prometheus_text(const std::vector<ServerMetrics>& servers) {
  std::string text;
  family(text, "zarv_server_info", "gauge", "Every registered server, always 1, with its mode, state and cfg in use.");
  for (const ServerMetrics& server : servers) {
    // The facts are in the labels and the value is constant, so a change of state or cfg shows up
    // as a new series, not as a new value.
    text += sample("zarv_server_info",
                   {{"name", server.name}, {"mode", server.mode}, {"state", server.state}, {"cfg", server.cfg}}, 1) +
            '\n';
  }
  gauge_per_server(
      text, servers, "zarv_server_up", "Whether the server runs (1) or not (0).",
      [](const ServerMetrics& server) { return flag(server.up); }, true);
  gauge_per_server(text, servers, "zarv_server_enabled", "Whether systemd starts the server at boot (1) or not (0).",
                   [](const ServerMetrics& server) { return flag(server.enabled); });
  // The mode argument is spelled out only to reach the type after it: this value counts up, so it
  // is declared a counter.
  gauge_per_server(
      text, servers, "zarv_server_restarts_total", "Automatic restarts of the server's unit by systemd.",
      [](const ServerMetrics& server) { return server.restarts; }, false, "counter");
  gauge_per_server(text, servers, "zarv_server_start_time_seconds",
                   "When the running server started, in seconds since the epoch.",
                   [](const ServerMetrics& server) { return server.start_time; });
  family(text, "zarv_server_port_listening", "gauge",
         "Whether the server's own processes hold a port of its cfg (1) or not (0).");
  for (const ServerMetrics& server : servers) {
    for (const ServerMetrics::Port& port : server.ports) {
      // A port whose holder could not be told gets no line, since a 0 would claim that nobody
      // listens. Name, protocol and port together identify the sample, so a server's list must not
      // hold the same pair twice.
      if (!port.listening) continue;
      text += sample("zarv_server_port_listening",
                     {{"name", server.name}, {"protocol", port.protocol}, {"port", std::to_string(port.port)}},
                     *port.listening ? 1 : 0) +
              '\n';
    }
  }
  family(text, "zarv_server_failed", "gauge",
         "Whether systemd gave up on the server's unit (1, with systemd's result) or not (0).");
  for (const ServerMetrics& server : servers) {
    if (!server.failed_result) continue;
    // Three cases: no value gives no sample, an empty result gives 0, and a result such as
    // `exit-code` gives 1 with that word as the label.
    const bool failed = !server.failed_result->empty();
    text += sample("zarv_server_failed", {{"name", server.name}, {"result", *server.failed_result}}, failed ? 1 : 0) + '\n';
  }
  family(text, "zarv_server_schedule_active", "gauge", "Whether the timer of a schedule waits for its next run (1) or not (0).");
  for (const ServerMetrics& server : servers) {
    for (const ServerMetrics::Scheduled& schedule : server.schedules) {
      if (!schedule.active) continue;
      text += sample("zarv_server_schedule_active", {{"name", server.name}, {"action", schedule.action}},
                     *schedule.active ? 1 : 0) + '\n';
    }
  }
  family(text, "zarv_server_next_scheduled_seconds", "gauge",
         "When a schedule next runs its action, in seconds since the epoch.");
  for (const ServerMetrics& server : servers) {
    for (const ServerMetrics::Scheduled& schedule : server.schedules) {
      // Tested apart from the active flag above, so a schedule can have a sample in one family and
      // none in the other.
      if (!schedule.next) continue;
      text += sample("zarv_server_next_scheduled_seconds", {{"name", server.name}, {"action", schedule.action}},
                     *schedule.next) + '\n';
    }
  }
  // The flag is a plain bool, so every server gets a sample here, 0 included. The explicit
  // optional makes the lambda's return type match the function pointer.
  gauge_per_server(text, servers, "zarv_scrape_error",
                   "Whether something of the server could not be read (1): its state, its cfg or its ports.",
                   [](const ServerMetrics& server) { return std::optional<long long>(server.scrape_error ? 1 : 0); });
  return text;
}
