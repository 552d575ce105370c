#pragma once
#include <string>
#include <string_view>

inline const std::string SYSTEMD_TEMPLATE = "/etc/systemd/system/assettocorsa@.service";

// The systemd unit instance of a server: the name goes in verbatim.
std::string unit_instance_name(std::string_view server_name);

// Installs the unit template when no file is at SYSTEMD_TEMPLATE, then has
// systemd reload. An existing file, whatever it holds, is left alone.
void ensure_systemd_template();

// Has systemd re-read its unit files. Returns false, after a warning, when
// the reload reported a failure.
bool reload_systemd();

// Runs `sudo systemctl VERB UNIT`. Returns false, after an error message
// naming the step, when systemctl reported a failure.
bool run_systemctl(const std::string& verb, const std::string& unit, bool discard_stdout = false);
