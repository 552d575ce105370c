#include "control/systemd.hpp"

#include "console.hpp"

namespace {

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

bool reload_systemd() {
  const RunResult result = started(run_and_wait({"sudo", "systemctl", "daemon-reload"}));
  if (result.status == 0) return true;
  say("⚠️ systemd のリロードに失敗しました " + status_text(result));
  return false;
}

bool run_systemctl(const std::string& verb, const std::string& unit, Output output) {
  const RunResult result = started(run_and_wait({"sudo", "systemctl", verb, unit}, output));
  if (result.status == 0) return true;
  say("❌ systemctl " + verb + " に失敗しました " + status_text(result));
  return false;
}
