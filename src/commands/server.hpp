#pragma once
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "control/direct_server.hpp"
#include "control/host.hpp"
#include "control/launches.hpp"
#include "registry/registry.hpp"

// A registered server: a name and its record, resolved once, and the one
// answer to which processes are its. Every command and view asks these, so
// that no two of them tell a server's mode, what it runs or what runs for it
// differently. Nothing here prints.

// How the record has the server run.
enum class Mode { systemd, direct, not_a_record };

struct Server {
  std::string name;
  // The registry's record, which the Server does not outlive; null when the
  // value registered under the name is no JSON object.
  const ServerRecord* record = nullptr;
  Mode mode = Mode::not_a_record;
  bool usable_name = false;  // systemd takes the name as an instance name
  // What runs: a direct record's own command line; the template's fixed
  // paths for a systemd-managed record whose name systemd takes, whatever
  // the record stored; nothing for a record that has none (a direct record
  // that lacks a member, a name systemd can't take, no record at all).
  std::optional<DirectCommand> runs;
  // The members of a command line that the record lacks, in the order
  // KEY_ACSERVER, KEY_CFG, KEY_ENTRY: a record with one missing is broken
  // (add never writes one).
  std::vector<std::string_view> missing;

  bool systemd() const { return mode == Mode::systemd; }
  bool direct() const { return mode == Mode::direct; }
  // The name's unit; empty when systemd can't take the name (no such unit
  // can exist).
  std::string unit() const;
  // The server_cfg.ini the server really runs with: what it runs, or a
  // direct record's registered cfg when the record lacks another member.
  std::optional<std::string> cfg_in_use() const;
  // What a direct server runs, for a command that must have it: an
  // unhandled failure naming the first missing member when there is none.
  const DirectCommand& direct_command() const;
};

// The Server points into the record: it must not outlive it, so a
// temporary record (or registry) is refused at compile time.
Server resolve_server(const std::string& name, const boost::json::value& value);
Server resolve_server(const std::string& name, const boost::json::value&& value) = delete;

// The mode alone, as resolve_server tells it, for a view of every
// registration that needs nothing else (list --json of 100,000 of them).
Mode mode_of(const boost::json::value& value);

// Every registration, in registry order.
std::vector<Server> resolve_servers(const Registry& registry);
std::vector<Server> resolve_servers(const Registry&& registry) = delete;

// Whether the record says nothing that runs: no JSON object, or a direct
// record that lacks a member of its command line. Every view calls it
// broken; no command starts or stops a server from it.
bool is_broken(const Server& server);

// What runs under a registered name: the server of the registered mode, and
// what an earlier registration of the name in the other mode left running.
struct ServerProcesses {
  std::vector<pid_t> server;    // sorted
  std::vector<pid_t> leftover;  // sorted
  // The name's recorded launch while it runs, when it counts: for a direct
  // server one of `server`, for a systemd-managed one what `leftover` holds.
  std::optional<Launch> launch;
  std::vector<pid_t> all() const;  // both, sorted
};

// The processes of `server`, as `host` shows them. A systemd-managed
// server's are those of its unit's exact control group (none when the
// host's systemd was not asked about the unit, or could not answer); the
// leftover is the direct launch recorded under the name that runs outside
// any unit. A direct server's are the processes whose command line is
// exactly the one it runs (Host::running: byte for byte, whatever the name
// and the locale), of the users trusted_owners gives, and the launch
// recorded under the name while it runs, whatever its command line; the
// leftover is its name's unit's control group. A process is never another
// registration's: one in the control group of any instance of the unit
// template is systemd's server (groups below a user's own service manager
// don't count), one launched under another name is that name's. A broken
// record's server is its launch alone; nothing for no record.
ServerProcesses server_processes(const Server& server, const Host& host);

// For each registration whose server runs the same command line as other
// registrations' servers: those others, in registry order. A direct stop
// ends every server of its command line.
std::map<std::string, std::vector<std::string>> same_command_lines(const std::vector<Server>& servers);

// The same for one server: the other registrations whose servers run what it
// runs, in registry order. Resolves one registration at a time, so that a
// change of one record (add) holds no Server for each of the others.
std::vector<std::string> same_command_as(const Registry& registry, const Server& server);
