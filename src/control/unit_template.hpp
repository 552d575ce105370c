#pragma once
#include <string>

// The text of the template unit that systemd-managed servers are instances
// of, byte for byte as it is installed.
extern const std::string TEMPLATE_CONTENT;

// Whether anything is at SYSTEMD_TEMPLATE: a file whatever it holds, and a
// symbolic link even when it leads nowhere, is the administrator's and is
// never replaced. When the path can't be examined, that is an unhandled
// failure.
bool unit_template_present();

// Puts the template in place, complete at once; an unhandled failure when it
// can't be written or something has appeared at the path meanwhile.
void install_unit_template();
