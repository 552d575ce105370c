#include "control/systemd.hpp"

#include <algorithm>

#include "console.hpp"

namespace {

// The longest unit name systemd accepts.
constexpr size_t MAX_UNIT_NAME = 255;
constexpr std::string_view INSTANCE_PUNCTUATION = ":_.-\\@";

bool is_instance_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         INSTANCE_PUNCTUATION.find(c) != std::string_view::npos;
}

std::string status_text(const RunResult& result) {
  return "(終了ステータス " + std::to_string(result.status) + ")。";
}

}  // namespace

std::string unit_instance_name(std::string_view server_name) {
  std::string unit(UNIT_PREFIX);
  unit += server_name;
  unit += UNIT_SUFFIX;
  return unit;
}

bool is_usable_instance_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_instance_byte) &&
         UNIT_PREFIX.size() + name.size() + UNIT_SUFFIX.size() <= MAX_UNIT_NAME;
}

bool reload_systemd() {
  const RunResult result = started(run_and_wait({"sudo", "systemctl", "daemon-reload"}));
  if (result.status == 0) return true;
  say("⚠️ systemd のリロードに失敗しました " + status_text(result));
  return false;
}

bool run_systemctl(const Argv& verb, const std::string& unit, Output output) {
  Argv argv{"sudo", "systemctl"};
  std::string step = "systemctl";
  for (const std::string& word : verb) {
    argv.push_back(word);
    step += " " + word;
  }
  argv.push_back(unit);
  const RunResult result = started(run_and_wait(argv, output));
  if (result.status == 0) return true;
  say("❌ " + step + " に失敗しました " + status_text(result));
  return false;
}

std::optional<UnitProperties> show_unit(const std::string& unit, const std::vector<std::string>& keys) {
  std::string wanted;
  for (const std::string& key : keys) wanted += (wanted.empty() ? "" : ",") + key;
  std::string output;
  const RunResult result = started(run_and_capture({"systemctl", "show", "-p", wanted, unit}, output));
  if (result.status != 0) {
    say("❌ systemctl show に失敗しました " + status_text(result));
    return std::nullopt;
  }
  UnitProperties properties;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + start, end - start);
    const size_t equals = line.find('=');
    if (equals != std::string_view::npos) properties[std::string(line.substr(0, equals))] = line.substr(equals + 1);
    start = end + 1;
  }
  return properties;
}
