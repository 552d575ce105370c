/*
 * Predicts which verbs a server would refuse, without running any of them, and pairs each with the
 * line to print. A systemd-managed server is judged by its name, then by whether systemd runs
 * here; a direct one by its executable's launch identity. The JSON form keys the same list by
 * verb, and since no path adds a verb twice, no line overwrites another.
 */
#include "commands/refusals.hpp"

#include "commands/commands.hpp"
#include "control/direct_server.hpp"
#include "control/systemd.hpp"
#include "program.hpp"

std::vector<Refusal> refusals(const Server& server) {
  std::vector<Refusal> refused;
  const auto refuse = [&refused](std::initializer_list<const char*> verbs, const std::string& line) {
    for (const char* verb : verbs) refused.push_back({verb, line});
  };
  if (server.systemd()) {
    if (!server.usable_name) {
      refuse({"start", "restart", "enable", "disable"}, "❌ " + unusable_name_text(server.name));
    } else if (!systemd_booted()) {
      refuse({"start", "restart", "enable", "disable"}, "❌ " + systemd_absent_refusal_text(server.name));
    }
    return refused;
  }
  if (!server.direct()) return refused;
  if (server.runs) {
    const LaunchIdentity identity = launch_identity(server.runs->executable);
    if (identity.kind == LaunchIdentity::Kind::refused) {
      refuse({"start", "restart"}, "❌ " + not_started_text(identity, server.name));
    } else if (identity.kind == LaunchIdentity::Kind::unknown) {
      refuse({"start", "restart"}, std::string(PROGRAM) + ": error: " + cannot_run_text(server.runs->executable, identity.error));
    }
  }
  // Outside the identity check: a direct server gets these two even when its record is incomplete
  // or its executable can be launched.
  refuse({"enable", "disable"}, "❌ " + never_at_boot_text(server.name));
  return refused;
}

boost::json::object refusals_json(const Server& server) {
  boost::json::object json;
  for (const Refusal& refusal : refusals(server)) json[refusal.verb] = refusal.line;
  return json;
}
