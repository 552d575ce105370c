#pragma once
#include <string>
#include <string_view>

#include "control/runner.hpp"

// The text of the template unit that systemd-managed servers are instances
// of, byte for byte as it is installed.
extern const std::string TEMPLATE_CONTENT;

// Whether anything is at SYSTEMD_TEMPLATE: a file whatever it holds, and a
// symbolic link even when it leads nowhere, is the administrator's and is
// never replaced. When the path can't be examined, that is an unhandled
// failure.
bool unit_template_present();

// How the template at SYSTEMD_TEMPLATE differs from ours: the unified diff
// from TEMPLATE_CONTENT (labelled `ours`) to `found` (labelled with the
// path), as `diff -u` writes it, at most `limit` bytes of it, and how diff
// ended (1: `text` is the difference; else it could not be run, or found no
// difference).
struct TemplateDiff {
  std::string text;
  RunResult run;
};
TemplateDiff template_diff(std::string_view found, const std::string& ours, size_t limit);

// Puts the template in place, complete at once; an unhandled failure when it
// can't be written or something has appeared at the path meanwhile.
void install_unit_template();
