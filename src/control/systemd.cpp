#include "control/systemd.hpp"

#include <algorithm>

#include "paths.hpp"

namespace {

// The longest unit name systemd accepts.
constexpr size_t MAX_UNIT_NAME = 255;
constexpr std::string_view INSTANCE_PUNCTUATION = ":_.-\\@";

bool is_instance_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         INSTANCE_PUNCTUATION.find(c) != std::string_view::npos;
}

UnitProperties parse_properties(std::string_view output) {
  UnitProperties properties;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals != std::string_view::npos) properties[std::string(line.substr(0, equals))] = line.substr(equals + 1);
    start = end + 1;
  }
  return properties;
}

}  // namespace

std::string unit_instance_name(std::string_view server_name) {
  return UNIT_PREFIX + std::string(server_name) + UNIT_SUFFIX;
}

bool is_usable_instance_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_instance_byte) &&
         UNIT_PREFIX.size() + name.size() + UNIT_SUFFIX.size() <= MAX_UNIT_NAME;
}

RunResult reload_systemd() { return started(run_and_wait({"sudo", "systemctl", "daemon-reload"})); }

RunResult run_systemctl(const Argv& verb, const std::string& unit, Output output) {
  Argv argv{"sudo", "systemctl"};
  argv.insert(argv.end(), verb.begin(), verb.end());
  argv.push_back(unit);
  return started(run_and_wait(argv, output));
}

UnitShow show_unit(const std::string& unit, const std::vector<std::string>& keys) {
  std::string wanted;
  for (const std::string& key : keys) wanted += (wanted.empty() ? "" : ",") + key;
  std::string output;
  UnitShow show{started(run_and_capture({"systemctl", "show", "-p", wanted, unit}, output)), {}};
  if (show.result.status == 0) show.properties = parse_properties(output);
  return show;
}

UnitsShow show_units(const std::vector<std::string>& units, const std::vector<std::string>& keys) {
  UnitsShow show;
  if (units.empty()) return show;
  std::string wanted;
  for (const std::string& key : keys) wanted += (wanted.empty() ? "" : ",") + key;
  Argv argv{"systemctl", "show", "-p", wanted};
  argv.insert(argv.end(), units.begin(), units.end());
  std::string output;
  show.result = started(run_and_capture(argv, output));
  if (show.result.status != 0) return show;
  // Blocks are separated by one empty line; a block is never empty, as every
  // asked property is printed, set or not.
  size_t start = 0;
  while (start < output.size() && show.units.size() < units.size()) {
    size_t end = output.find("\n\n", start);
    if (end == std::string::npos) end = output.size();
    show.units.push_back(parse_properties(std::string_view(output).substr(start, end - start)));
    start = end + 2;
  }
  show.units.resize(units.size());
  return show;
}
