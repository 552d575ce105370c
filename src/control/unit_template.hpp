#pragma once
#include <string_view>

// The text of the template unit that systemd-managed servers are instances
// of, byte for byte as it is installed.
extern const std::string_view TEMPLATE_CONTENT;

// Installs the unit template when no file is at SYSTEMD_TEMPLATE, then has
// systemd reload. An existing file, whatever it holds, is left alone.
void ensure_systemd_template();
