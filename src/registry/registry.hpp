#pragma once
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "files.hpp"
#include "paths.hpp"

// Server name -> record, in file order. Records are kept as read, so members
// and JSON types the tool does not know survive a save.
using Registry = boost::json::object;
using ServerRecord = boost::json::object;

// The members of a record: the server's configuration, its entry list, its
// executable, and whether systemd manages it.
inline constexpr std::string_view KEY_CFG = "cfg";
inline constexpr std::string_view KEY_ENTRY = "entry";
inline constexpr std::string_view KEY_ACSERVER = "acServer";
inline constexpr std::string_view KEY_USE_SYSTEMD = "use_systemd";

// The registry as the file holds it now; empty when there is no file.
Registry load_config();

// Writes the whole registry, replacing the file atomically; only while the
// RegistryLock is held.
void save_config(const Registry& registry);

// Whether this run may change the registry: write in its directory (or
// create that) and open the lock file. Checked before a command asks the
// questions whose answers it would store.
bool may_change_registry();

// Removes the record of `name`, keeping the others in their order; nothing
// when the name is not registered.
void erase_record(Registry& registry, const std::string& name);

// Held while a registration loads, changes and saves the registry, so that
// two registrations at the same time can't lose one another's record. Once
// it is held, the temporary copies that a save killed midway left beside
// the registry are removed.
class RegistryLock {
 public:
  RegistryLock();

 private:
  FileLock lock_;
};

// The record registered under `name`, or nullptr when the name is not
// registered; an unhandled failure when the value is not a JSON object.
const ServerRecord* find_record(const Registry& registry, const std::string& name);

// The value registered under `name` as a record; an unhandled failure when
// it is not a JSON object.
const ServerRecord& as_record(const std::string& name, const boost::json::value& value);

// True when KEY_USE_SYSTEMD is present and truthy in the JSON sense: false,
// null, zero, "", [] and {} are not.
bool is_systemd_managed(const ServerRecord& record);

// A record member that a command needs; an unhandled failure when missing.
// A member of another JSON type than string is given as its JSON text on
// one line, numbers written as the registry's writer writes them.
std::string record_member(const ServerRecord& record, std::string_view key);
