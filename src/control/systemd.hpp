#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "control/runner.hpp"

// The calls to systemd, and the names of the template's instances. Each call
// returns how systemctl ended; the command decides what to say of it. Not
// starting sudo or systemctl is an unhandled failure.

// The systemd unit instance of a server: the name goes in verbatim.
std::string unit_instance_name(std::string_view server_name);

// Whether systemd takes `name` verbatim as the instance of the template: it
// is non-empty, every byte is one of A-Z a-z 0-9 : _ . - \ @, and the unit
// name is at most 255 bytes.
bool is_usable_instance_name(std::string_view name);

// `sudo systemctl daemon-reload`: has systemd re-read its unit files.
RunResult reload_systemd();

// Runs `sudo systemctl VERB... UNIT`, with systemctl's standard output shown
// or discarded (its standard error is always shown).
RunResult run_systemctl(const Argv& verb, const std::string& unit, Output output = Output::shown);

// The unit's properties as `systemctl show -p KEY,... UNIT` gives them, one
// KEY=VALUE line each; run without sudo, as reading needs no privileges. A
// property systemctl leaves out is absent; when systemctl reports a failure
// (result.status is not 0) there are none.
using UnitProperties = std::map<std::string, std::string>;
struct UnitShow {
  RunResult result;
  UnitProperties properties;
};
UnitShow show_unit(const std::string& unit, const std::vector<std::string>& keys);

// show_unit for several units with one systemctl call: the properties of
// each unit, in the order given (systemctl prints a block per unit,
// separated by empty lines). When systemctl reports a failure there are none.
struct UnitsShow {
  RunResult result;
  std::vector<UnitProperties> units;
};
UnitsShow show_units(const std::vector<std::string>& units, const std::vector<std::string>& keys);
