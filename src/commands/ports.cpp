/*
 * Finds out which ports a server's cfg names and which processes hold them, and words the answer
 * for tables, detail lines, messages and JSON. read_cfg_ports supplies the settings, port_states
 * turns them into one PortState per port that is set, and the text and JSON functions only render
 * those states. held_views works from the other end: it takes what the server's processes really
 * hold and compares that with the finished states, so port_states has to run first. The lists for
 * several servers are matched by index and must keep the same order. Throughout, what could not be
 * found out is kept apart from a port that nobody holds.
 */
#include "commands/ports.hpp"

#include <algorithm>
#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/server.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"
#include "utf8.hpp"

// Each failure leaves its own trace: no path, no_account, or the outcome and error of the read.
// The ports are empty in all of these cases, so callers should ask ports_known before they trust
// an empty list.
CfgPorts read_cfg_ports(const Server& server) {
  CfgPorts cfg;
  cfg.path = server.cfg_in_use();
  if (!cfg.path) return cfg;
  ReadResult read;
  if (server.systemd()) {
    const std::optional<Account> service_user = find_account(SERVICE_USER);
    if (!service_user) {
      cfg.no_account = true;
      return cfg;
    }
    // Lives only to the end of this block, so that it spans the read and nothing after it; the
    // result is declared outside to outlast it.
    const ActingAs as_service_user(*service_user);
    read = read_regular_file(*cfg.path, MAX_CFG_SIZE);
  } else {
    read = read_regular_file(*cfg.path, MAX_CFG_SIZE);
  }
  cfg.outcome = read.outcome;
  cfg.error = read.error;
  if (read.outcome == ReadOutcome::content) cfg.ports = parse_server_ports(std::move(read.content));
  return cfg;
}

// A cfg that was read but failed to parse also counts as not known: cfg.error tells of the read,
// cfg.ports.error of the parsing.
bool ports_known(const CfgPorts& cfg) {
  return cfg.path && !cfg.no_account && cfg.outcome == ReadOutcome::content && cfg.ports.error.empty();
}

// The match is exact, so everything but `UDP` counts as TCP, lower-case `udp` too.
Protocol protocol_of(std::string_view name) { return name == "UDP" ? Protocol::udp : Protocol::tcp; }

namespace {

bool is_in(pid_t pid, const std::vector<pid_t>& pids) {
  for (const pid_t p : pids)
    if (p == pid) return true;
  return false;
}

// These words are output of port_json, so changing one changes what readers of the JSON see.
std::string held_by_name(HeldBy held_by) {
  switch (held_by) {
    case HeldBy::none: return "none";
    case HeldBy::server: return "server";
    case HeldBy::leftover: return "leftover";
    case HeldBy::other: return "other";
    case HeldBy::unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace

// Both halves must match: a state for TCP 7000 does not name UDP 7000.
bool names_port(const std::vector<PortState>& states, const std::pair<Protocol, int>& held) {
  return std::any_of(states.begin(), states.end(), [&held](const PortState& state) {
    return state.protocol == held.first && state.port == held.second;
  });
}

std::string holder_label(const OtherHolder& holder) {
  return (holder.server.empty() ? "" : "'" + escape_control(holder.server) + "' の ") + process_label(holder);
}

// settings[i] and holders[i] must describe the same server. The result has one list per server,
// but settings without a port are dropped, so positions inside states[i] need not match those in
// settings[i].
std::vector<std::vector<PortState>> port_states(const Host& host, const std::vector<std::vector<PortSetting>>& settings,
                                                const std::vector<PortHolders>& holders, const ProcessNames& names) {
  // The ports of all servers are flattened into one list, so that the host is asked once. If one
  // server sets UDP 7000 and leaves another port unset, and the next sets TCP 7001, the list has
  // two entries.
  std::vector<std::pair<Protocol, int>> wanted;
  for (const auto& server : settings)
    for (const PortSetting& setting : server)
      if (setting.port) wanted.emplace_back(protocol_of(setting.protocol), *setting.port);
  std::vector<pid_t> first;
  for (const PortHolders& server : holders) {
    first.insert(first.end(), server.own.begin(), server.own.end());
    first.insert(first.end(), server.leftover.begin(), server.leftover.end());
  }
  const std::vector<PortOwners> owners = find_port_owners(host, wanted, first);

  std::vector<std::vector<PortState>> states(settings.size());
  size_t next = 0;
  for (size_t i = 0; i < settings.size(); ++i) {
    for (const PortSetting& setting : settings[i]) {
      // Must skip exactly what the loop that filled wanted skipped. next moves only for a port
      // that is set, and one step out of line would give every later port the owner of another.
      if (!setting.port) continue;
      const PortOwners& owner = owners[next++];
      PortState state{std::string(setting.key), owner.protocol, owner.port, owner.error, owner.held, HeldBy::none, {}};
      // A failed lookup also ends up as none, so error has to be tested before held_by, as the
      // functions below do.
      if (!owner.error.empty() || !owner.held) {
        state.held_by = HeldBy::none;
      } else if (owner.holders.empty()) {
        // The port is in use but no process could be tied to it, which is neither free nor
        // somebody else's.
        state.held_by = HeldBy::unknown;
        state.hidden = owner.hidden;
      } else {
        bool own = false;
        bool leftover = false;
        for (const PortHolder& holder : owner.holders) {
          // The server's own processes are tested first and are not added to others; leftover and
          // foreign ones are, with a server name where one is known.
          if (is_in(holder.pid, holders[i].own)) {
            own = true;
          } else if (is_in(holder.pid, holders[i].leftover)) {
            leftover = true;
            state.others.push_back({holder, names.count(holder.pid) ? names.at(holder.pid) : std::string()});
          } else {
            const auto name = names.find(holder.pid);
            state.others.push_back({holder, name == names.end() ? std::string() : name->second});
          }
        }
        // Own wins over leftover, and leftover over other. With own PID 10 and foreign PID 20 on
        // one port the answer is server, and PID 20 still stands in others.
        state.held_by = own ? HeldBy::server : leftover ? HeldBy::leftover : HeldBy::other;
      }
      states[i].push_back(std::move(state));
    }
  }
  return states;
}

// Tells of the first port in the way and stops there; nullopt means none was found. A port whose
// lookup failed is passed over, not reported as taken. The text has no full stop, so that the
// caller can go on with the sentence.
std::optional<std::string> port_taken_text(const std::vector<PortState>& states, bool leftover_blocks) {
  for (const PortState& state : states) {
    if (!state.error.empty() || !state.held || state.held_by == HeldBy::server) continue;
    if (state.held_by == HeldBy::leftover && !leftover_blocks) continue;
    const std::string port =
        std::string(protocol_name(state.protocol)) + " " + std::to_string(state.port) + " (" + state.key + ")";
    if (state.held_by == HeldBy::unknown) {
      return port + " は使用中です (" + (state.hidden ? std::string(HIDDEN_HOLDERS) : "使っているプロセスは見えません") + ")";
    }
    std::string who;
    for (const OtherHolder& holder : state.others) {
      // The sentence for a leftover already says whose process it is, so only the PID and process
      // name are listed.
      who += (who.empty() ? "" : ", ") + (state.held_by == HeldBy::leftover ? process_label(holder) : holder_label(holder));
    }
    return port + (state.held_by == HeldBy::leftover ? " は以前の登録のサーバー " : " は ") + who + " が使っています";
  }
  return std::nullopt;
}

// With no process name only the PID is shown. The name is escaped because it comes from the
// process and could hold control characters.
std::string process_label(const PortHolder& holder) {
  std::string label = "PID " + std::to_string(holder.pid);
  if (!holder.name.empty()) label += " (" + escape_control(holder.name) + ")";
  return label;
}

std::string port_cell(const PortState& state) {
  const std::string port = std::string(protocol_name(state.protocol)) + " " + std::to_string(state.port) + " ";
  if (!state.error.empty()) return port + "不明";
  switch (state.held_by) {
    case HeldBy::none: return port + "なし";
    case HeldBy::server: return port + "待受";
    case HeldBy::leftover: return port + "以前の登録";
    case HeldBy::other: {
      // Relies on port_states, which chooses other only after adding at least one holder. A cell
      // has room for just this first one; port_line lists them all.
      const OtherHolder& first = state.others.front();
      return port + (first.server.empty() ? "他 PID " + std::to_string(first.pid) : "他 '" + escape_control(first.server) + "'");
    }
    case HeldBy::unknown: return port + (state.hidden ? "不明" : "使用中");
  }
  return port + "不明";
}

// The long form of port_cell, with the reason for a failed lookup and every holder named.
std::string port_line(const PortState& state) {
  const std::string head =
      "    ポート " + state.key + " (" + std::string(protocol_name(state.protocol)) + " " + std::to_string(state.port) + "): ";
  if (!state.error.empty()) return head + "不明 (" + state.error + ")";
  switch (state.held_by) {
    case HeldBy::none: return head + "待ち受けていません";
    case HeldBy::server: return head + "待ち受け中 (このサーバー)";
    case HeldBy::leftover: {
      std::string who;
      for (const OtherHolder& holder : state.others) who += (who.empty() ? "" : ", ") + process_label(holder);
      return head + "以前の登録のサーバーが使用中 (" + who + ")";
    }
    case HeldBy::other: {
      std::string who;
      for (const OtherHolder& holder : state.others) who += (who.empty() ? "" : ", ") + holder_label(holder);
      return head + "ほかのプロセスが使用中 (" + who + ")";
    }
    case HeldBy::unknown:
      return head + (state.hidden ? "不明 (" + std::string(HIDDEN_HOLDERS) + ")" : "使用中 (プロセスは見えません)");
  }
  return head + "不明";
}

// After a failed lookup held is null and held_by is unknown, because the stored values, false and
// none, would read as a free port. other_processes can be filled even when held_by is server, if
// others share the port.
boost::json::value port_json(const PortState& state) {
  boost::json::array others;
  for (const OtherHolder& holder : state.others) {
    others.push_back(boost::json::object{
        {"pid", holder.pid},
        {"name", holder.name},
        {"server", holder.server.empty() ? boost::json::value(nullptr) : boost::json::value(holder.server)}});
  }
  boost::json::object port{{"key", state.key},
                           {"protocol", protocol_name(state.protocol)},
                           {"port", state.port},
                           {"held", state.error.empty() ? boost::json::value(state.held) : boost::json::value(nullptr)},
                           {"held_by", state.error.empty() ? held_by_name(state.held_by) : "unknown"},
                           {"other_processes", std::move(others)}};
  return port;
}

// All the lists are matched by index. cfg_differs is set only when both sides are known. If the
// cfg now says TCP 7001 but the server still holds TCP 7000, both loops find it: 7001 is not held
// by the server, and 7000 is not in the cfg.
std::vector<HeldView> held_views(const Host& host, const std::vector<std::vector<pid_t>>& server_pids,
                                 const std::vector<std::vector<PortState>>& cfg, const std::vector<bool>& cfg_known) {
  std::vector<HeldPorts> held = find_held_ports(host, server_pids);
  std::vector<HeldView> views(server_pids.size());
  for (size_t i = 0; i < views.size(); ++i) {
    HeldView& view = views[i];
    // Processes that ended meanwhile hold nothing and tell nothing.
    view.known = std::any_of(server_pids[i].begin(), server_pids[i].end(),
                             [&host](pid_t pid) { return host.start_ticks(pid).has_value(); });
    // held[i] is emptied by this move, so the checks below go through view.held.
    view.held = std::move(held[i]);
    // What could not be seen tells nothing.
    if (!view.known || !cfg_known[i] || !view.held.error.empty() || view.held.hidden) continue;
    for (const PortState& state : cfg[i]) {
      // An unknown holder may be the server itself, so it does not count as a difference.
      if (state.error.empty() && state.held_by != HeldBy::server && state.held_by != HeldBy::unknown) {
        view.cfg_differs = true;
      }
    }
    for (const auto& held_port : view.held.ports) {
      if (!names_port(cfg[i], held_port)) view.cfg_differs = true;
    }
  }
  return views;
}

boost::json::value held_ports_json(const HeldView& view, const std::vector<PortState>& cfg) {
  // Part of the descriptors unread is no list at all: it would read as
  // "holds nothing else".
  if (!view.known || view.held.hidden || !view.held.error.empty()) return nullptr;
  // An empty list is a firm answer, that the server holds no port, unlike the null above.
  boost::json::array list;
  for (const auto& [protocol, port] : view.held.ports) {
    // Structured bindings can't be captured by name in C++17, hence the copies made in the
    // capture.
    const bool named = std::any_of(cfg.begin(), cfg.end(), [protocol = protocol, port = port](const PortState& state) {
      return state.protocol == protocol && state.port == port;
    });
    list.push_back(boost::json::object{{"protocol", protocol_name(protocol)}, {"port", port}, {"in_cfg", named}});
  }
  return list;
}
