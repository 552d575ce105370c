#include "control/unit_template.hpp"

#include "console.hpp"
#include "control/runner.hpp"
#include "file_io.hpp"

namespace {

constexpr std::string_view TEMPLATE_CONTENT =
    "[Unit]\n"
    "Description=Assetto Corsa Dedicated Server (%i)\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "User=steam\n"
    "WorkingDirectory=/home/steam/assetto_corsa\n"
    "ExecStart=/home/steam/assetto_corsa/acServer \\\n"
    "    -c /home/steam/assetto_corsa/servers/%i/cfg/server_cfg.ini \\\n"
    "    -e /home/steam/assetto_corsa/servers/%i/cfg/entry_list.ini\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "StandardOutput=journal\n"
    "StandardError=journal\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

}  // namespace

std::string unit_instance_name(std::string_view server_name) {
  return "assettocorsa@" + std::string(server_name) + ".service";
}

void ensure_systemd_template() {
  if (path_exists(SYSTEMD_TEMPLATE)) return;
  say("🧩 systemd テンプレートが存在しないため作成します...");
  write_file_atomically(SYSTEMD_TEMPLATE, TEMPLATE_CONTENT);
  reload_systemd();
  say("✅ /etc/systemd/system/assettocorsa@.service を作成しました。");
}

bool reload_systemd() {
  const int status = run_and_wait({"sudo", "systemctl", "daemon-reload"});
  if (status == 0) return true;
  say("⚠️ systemd のリロードに失敗しました (終了ステータス " + std::to_string(status) + ")。");
  return false;
}

bool run_systemctl(const std::string& verb, const std::string& unit, bool discard_stdout) {
  const int status = run_and_wait({"sudo", "systemctl", verb, unit}, discard_stdout);
  if (status == 0) return true;
  say("❌ systemctl " + verb + " に失敗しました (終了ステータス " + std::to_string(status) + ")。");
  return false;
}
