#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/runner.hpp"

// The calls to systemd that go through sudo, and the names of the template's
// instances.

inline constexpr std::string_view UNIT_PREFIX = "assettocorsa@";
inline constexpr std::string_view UNIT_SUFFIX = ".service";

// The systemd unit instance of a server: the name goes in verbatim.
std::string unit_instance_name(std::string_view server_name);

// Whether systemd takes `name` verbatim as the instance of the template: it
// is non-empty, every byte is one of A-Z a-z 0-9 : _ . - \ @, and the unit
// name is at most 255 bytes.
bool is_usable_instance_name(std::string_view name);

// Has systemd re-read its unit files. Returns false, after a warning, when
// the reload reported a failure; not starting sudo is an unhandled failure.
bool reload_systemd();

// Runs `sudo systemctl VERB... UNIT`, with systemctl's standard output shown or
// discarded (its standard error is always shown). Returns false, after an error line naming the step, when
// systemctl reported a failure; not starting sudo is an unhandled failure.
bool run_systemctl(const Argv& verb, const std::string& unit, Output output = Output::shown);

// The unit's properties as `systemctl show -p KEY,... UNIT` gives them, one
// KEY=VALUE line each; run without sudo, as reading needs no privileges. A
// property systemctl leaves out is absent. Nothing, after an error line,
// when systemctl reported a failure; not starting it is an unhandled failure.
using UnitProperties = std::map<std::string, std::string>;
std::optional<UnitProperties> show_unit(const std::string& unit, const std::vector<std::string>& keys);
