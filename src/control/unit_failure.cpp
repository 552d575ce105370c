/*
 * Turns systemd's unit properties, and the environment given to a failure handler, into records of
 * why a unit failed. One path checks for the failed state first; the other fills a report from the
 * handler's variables, then completes its gaps from the shown properties.
 */
#include "control/unit_failure.hpp"

#include <string.h>

#include <string_view>

const std::vector<std::string> FAILURE_KEYS = {"ActiveState", "Result", "ExecMainCode", "ExecMainStatus",
                                               "NRestarts", "InvocationID"};

namespace {

// The value of NAME in NAME=VALUE strings; nothing when it is not there.
std::optional<std::string> variable(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    // The size test keeps the index of '=' in range, and the '=' test rejects longer names that
    // merely start with this one. "NAME=" gives an empty string, not nothing.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<UnitFailure> unit_failure(const UnitProperties& properties) {
  if (unit_property(properties, "ActiveState") != "failed") return std::nullopt;
  return UnitFailure{unit_property(properties, "Result"), main_process_end(properties),
                     unit_number(properties, "NRestarts")};
}

std::string signal_name(int number) {
  const char* abbreviation = sigabbrev_np(number);
  return abbreviation ? abbreviation : std::to_string(number);
}

FailureReport failure_report(const std::string& unit, const std::vector<std::string>& monitor,
                             const UnitProperties& shown) {
  FailureReport report;
  report.restarts = unit_number(shown, "NRestarts");
  // An absent variable equals no unit name, not even an empty one.
  if (variable(monitor, "MONITOR_UNIT") == unit) {
    report.result = variable(monitor, "MONITOR_SERVICE_RESULT").value_or("");
    report.exit_code = variable(monitor, "MONITOR_EXIT_CODE").value_or("");
    report.exit_status = variable(monitor, "MONITOR_EXIT_STATUS").value_or("");
    report.invocation_id = variable(monitor, "MONITOR_INVOCATION_ID").value_or("");
    // Set before the fallbacks below, which would otherwise pass for the handler's words.
    report.from_monitor = !report.result.empty();
  }
  if (report.result.empty()) report.result = unit_property(shown, "Result");
  if (report.invocation_id.empty()) report.invocation_id = unit_property(shown, "InvocationID");
  // Code and status are replaced together so they describe the same end: signal 11 gives "killed"
  // and "SEGV", exit status 3 gives "exited" and "3".
  if (report.exit_status.empty()) {
    if (const std::optional<ProcessEnd> end = main_process_end(shown)) {
      report.exit_code = end->by_signal ? "killed" : "exited";
      report.exit_status = end->by_signal ? signal_name(end->number) : std::to_string(end->number);
    }
  }
  return report;
}
