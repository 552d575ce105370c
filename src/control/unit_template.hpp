#pragma once
#include <string_view>

// The text of the template unit that systemd-managed servers are instances
// of, byte for byte as it is installed.
extern const std::string_view TEMPLATE_CONTENT;

// Installs the unit template when nothing is at SYSTEMD_TEMPLATE, then has
// systemd reload. Whatever is there is left alone: a file whatever it holds,
// and a symbolic link even when it leads nowhere. When the path can't be
// examined, that is an unhandled failure and nothing is written.
void ensure_systemd_template();
