#pragma once
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/server.hpp"
#include "control/listening.hpp"
#include "control/server_ports.hpp"
#include "files.hpp"
#include "identity.hpp"
#include "registry/registry.hpp"

// The ports a registered server asks for and who holds them, shared by
// status NAME, status --all and check.

// What reading the cfg a server runs with (Server::cfg_in_use) for its ports gave. The file is another
// user's: it is read with read_regular_file's rules (opened first, never a
// FIFO or device, at most MAX_CFG_SIZE), a systemd-managed server's with
// the rights of the account systemd runs it as (none when that account does
// not exist), a direct server's with the caller's, as starting it from here
// would.
struct CfgPorts {
  std::optional<std::string> path;  // none: no cfg in use (a name systemd can't take, a record without one)
  ReadOutcome outcome = ReadOutcome::missing;
  int error = 0;                    // for ReadOutcome::error
  bool no_account = false;          // the service account does not exist: not read
  ServerPorts ports;                // for ReadOutcome::content: the settings, or why they can't be parsed
};
CfgPorts read_cfg_ports(const Server& server);

// Whether the ports are known: the cfg was read and parsed.
bool ports_known(const CfgPorts& cfg);

// The protocol a port setting names ("UDP" or "TCP").
Protocol protocol_of(std::string_view name);

// Who holds one port: the server's own processes, what an earlier
// registration of the name in the other mode left running, another
// process, or a process the caller can't see.
enum class HeldBy { none, server, leftover, other, unknown };

// Which registered name each process runs for (server_processes of every
// registration), so that a port another server holds is told by that
// server's name.
using ProcessNames = std::map<pid_t, std::string>;

// A process other than the server's that holds a port, with the name it is
// registered under when it is another registration's server.
struct OtherHolder : PortHolder {
  std::string server;  // empty: not a registered server's
};

// That process, for a line: `'alpha' の PID 12 (acServer)` or `PID 12 (name)`.
std::string holder_label(const OtherHolder& holder);

struct PortState {
  std::string key;     // UDP_PORT, TCP_PORT or HTTP_PORT
  Protocol protocol;
  int port = 0;
  std::string error;   // the kernel's table could not be read: nothing is known
  bool held = false;
  HeldBy held_by = HeldBy::none;
  std::vector<OtherHolder> others;  // processes other than the server's that hold it
  // held_by unknown because a process's descriptors were hidden from this
  // caller (not root): whose it is, root would see.
  bool hidden = false;
};

// Whether one of `states` (a cfg's ports) is the port `held`.
bool names_port(const std::vector<PortState>& states, const std::pair<Protocol, int>& held);

// The processes of one server whose holding of a port counts as its own,
// and those of what a mode switch left under its name.
struct PortHolders {
  std::vector<pid_t> own;
  std::vector<pid_t> leftover;
};

// The ports that `settings` name (those with a port number), for several
// servers at once, from the host's tables and descriptors. `holders[i]` are
// server i's processes; `names` tells whose server another holder is.
std::vector<std::vector<PortState>> port_states(const Host& host, const std::vector<std::vector<PortSetting>>& settings,
                                                const std::vector<PortHolders>& holders, const ProcessNames& names);

// What the server's processes hold, set against what its cfg names.
struct HeldView {
  bool known = false;      // the processes' sockets were read (none running: nothing is known)
  HeldPorts held;          // the ports they hold, whatever the cfg says
  bool cfg_differs = false;  // the cfg was read, and names a port they don't hold or lacks one they do
};

// For several servers at once, from the host. `cfg[i]` are server i's port
// states (empty when its cfg is not known, with `cfg_known[i]` false).
std::vector<HeldView> held_views(const Host& host, const std::vector<std::vector<pid_t>>& server_pids,
                                 const std::vector<std::vector<PortState>>& cfg, const std::vector<bool>& cfg_known);

// The held ports as JSON: protocol, port, in_cfg; null when they are not
// known (nothing runs, or some of the processes' descriptors could not be
// read).
boost::json::value held_ports_json(const HeldView& view, const std::vector<PortState>& cfg);

// One port as a cell of status --all: `UDP 9600 待受`, `なし`, `以前の登録`
// (held by what a mode switch left), `他 'alpha'`, `他 PID N`, `使用中` (held,
// holder not visible) or `不明`.
std::string port_cell(const PortState& state);

// Why a caller that is not root does not know who holds a port, for inside
// parentheses.
inline constexpr const char* HIDDEN_HOLDERS = "ほかのユーザーのプロセスは root でなければ見えません";

// One port as a line of status NAME.
std::string port_line(const PortState& state);

// One port as JSON: key, protocol, port, held, held_by, other_processes.
boost::json::value port_json(const PortState& state);

// The first of the cfg's ports that a process other than the server's own
// holds, as a line tells it: `UDP 9600 (UDP_PORT) は 'beta' の PID 12
// (acServer) が使っています`, or that it is in use by a process not seen;
// nothing when every held one is the server's (or, unless
// `leftover_blocks`, what a mode switch left under the name, which the
// step ends first).
std::optional<std::string> port_taken_text(const std::vector<PortState>& states, bool leftover_blocks);

// A process's name from another user's process, safe to print.
std::string process_label(const PortHolder& holder);
