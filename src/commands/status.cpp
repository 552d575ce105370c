#include "commands/commands.hpp"
#include "console.hpp"
#include "control/runner.hpp"

namespace {

constexpr const char* SYSTEMD_STATUS_LINE = "systemctl list-units --type=service | grep assettocorsa@";
constexpr const char* DIRECT_STATUS_LINE = "ps aux | grep acServer | grep -v grep";

}  // namespace

int status(const ServerName&) {
  say("==== systemd サーバー ====");
  report_if_not_started(run_shell(SYSTEMD_STATUS_LINE));
  say("\n==== 手動サーバー ====");
  report_if_not_started(run_shell(DIRECT_STATUS_LINE));
  return 0;
}
