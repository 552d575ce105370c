#include "control/unit_template.hpp"

#include "console.hpp"
#include "control/systemd.hpp"
#include "file_io.hpp"
#include "paths.hpp"

const std::string_view TEMPLATE_CONTENT =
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

void ensure_systemd_template() {
  // Whatever is there is the administrator's: a symbolic link counts, even
  // one to a unit kept elsewhere that is missing now, and is never replaced.
  if (is_present(SYSTEMD_TEMPLATE)) return;
  say("🧩 systemd テンプレートが存在しないため作成します...");
  create_file_atomically(SYSTEMD_TEMPLATE, TEMPLATE_CONTENT);
  reload_systemd();
  say("✅ " + SYSTEMD_TEMPLATE + " を作成しました。");
}
