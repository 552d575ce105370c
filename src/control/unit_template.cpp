/*
 * Builds the systemd template unit's text, compares it with a text already read, and installs it.
 * The check for presence follows no link, so a dangling one still counts as present.
 */
#include "control/unit_template.hpp"

#include "file_io.hpp"
#include "paths.hpp"

// The literal %i goes through the path helpers unchanged; systemd puts the instance name there, so
// one text serves each server.
const std::string TEMPLATE_CONTENT =
    "[Unit]\n"
    "Description=Assetto Corsa Dedicated Server (%i)\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "User=" + SERVICE_USER + "\n"
    "WorkingDirectory=" + SERVER_HOME + "\n"
    "ExecStart=" + DEFAULT_ACSERVER + " \\\n"
    "    -c " + fixed_cfg("%i") + " \\\n"
    "    -e " + fixed_entry("%i") + "\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "StandardOutput=journal\n"
    "StandardError=journal\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TemplateDiff template_diff(std::string_view found, const std::string& ours, size_t limit) {
  TemplateDiff diff;
  // diff is essential to every Debian system; the texts reach it from memory,
  // as read, so what it compares is what was judged.
  diff.run = run_on_texts(
      {TEMPLATE_CONTENT, found},
      [&ours](const std::vector<std::string>& paths) {
        // Our text comes first, so lines found only in the other text are marked "+".
        return Argv{"diff", "-u", "--label", ours, "--label", SYSTEMD_TEMPLATE, paths.at(0), paths.at(1)};
      },
      diff.text, limit);
  return diff;
}

bool unit_template_present() { return exists_without_following(SYSTEMD_TEMPLATE); }

void install_unit_template() { create_file_atomically(SYSTEMD_TEMPLATE, TEMPLATE_CONTENT); }
