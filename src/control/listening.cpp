#include "control/listening.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "files.hpp"
#include "lines.hpp"

namespace {

// The kernel's socket tables, IPv4 and IPv6, of each protocol. They show the
// sockets of this process's network namespace.
struct SocketTable {
  const char* path;
  Protocol protocol;
};
constexpr SocketTable SOCKET_TABLES[] = {
    {"/proc/net/tcp", Protocol::tcp},
    {"/proc/net/tcp6", Protocol::tcp},
    {"/proc/net/udp", Protocol::udp},
    {"/proc/net/udp6", Protocol::udp},
};

// The state column's value for a TCP socket that listens (TCP_LISTEN).
constexpr unsigned TCP_LISTEN = 0x0A;
// The widths of an IPv4 and an IPv6 address, a port and a state, in hex
// digits, as the tables write them.
constexpr size_t IPV4_DIGITS = 8;
constexpr size_t IPV6_DIGITS = 32;
constexpr size_t PORT_DIGITS = 4;
constexpr size_t STATE_DIGITS = 2;
// The columns of an entry: "sl local_address rem_address st tx_queue:rx_queue
// tr:tm->when retrnsmt uid timeout inode ..."; those read, counted from 0.
constexpr size_t LOCAL_COLUMN = 1;
constexpr size_t REMOTE_COLUMN = 2;
constexpr size_t STATE_COLUMN = 3;
constexpr size_t INODE_COLUMN = 9;
// An entry is some 150 characters (IPv4) or 180 (IPv6); a longer line is
// not an entry.
constexpr size_t LONGEST_LINE = 4096;
// The most read of one table: some 850,000 IPv4 sockets, 700,000 IPv6 ones.
// A table larger than that makes its protocol's ports unknown.
constexpr size_t MAX_TABLE_MIB = 128;
constexpr size_t MAX_TABLE_SIZE = MAX_TABLE_MIB << 20;

// How many descriptors are looked at in processes other than the server's:
// at most this many of each process, and this many in all. Any user may hold
// a million descriptors; reading them all would make every port view wait on
// that user. A holder beyond the bounds is missed (the port shows held by an
// unseen process); the server's own processes are always read in full.
constexpr size_t MAX_DESCRIPTORS_PER_PROCESS = 16384;
constexpr size_t MAX_OTHER_DESCRIPTORS = 131072;

bool is_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An unsigned number written wholly in `text` in the base, nothing else.
template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The port of an address column, ADDRESS:PORT in hex, or nothing when the
// column is not one.
std::optional<int> address_port(std::string_view column) {
  const size_t colon = column.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = column.substr(0, colon);
  const std::string_view port = column.substr(colon + 1);
  if ((address.size() != IPV4_DIGITS && address.size() != IPV6_DIGITS) || !is_hex(address)) return std::nullopt;
  if (port.size() != PORT_DIGITS || !is_hex(port)) return std::nullopt;
  return parse_number<int>(port, 16);
}

// The next column of a line, the spaces before it skipped; false at its end.
bool next_column(std::string_view& rest, std::string_view& column) {
  const size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  rest.remove_prefix(start);
  column = rest.substr(0, rest.find(' '));
  rest.remove_prefix(column.size());
  return true;
}

// The socket that one entry shows holding a port, if it is a well-formed
// entry and the socket holds one.
std::optional<HeldSocket> parse_entry(std::string_view line, Protocol protocol) {
  std::string_view columns[INODE_COLUMN + 1];
  for (std::string_view& column : columns) {
    if (!next_column(line, column)) return std::nullopt;
  }
  // The slot number, "N:"; the header line's "sl" is not one.
  const std::string_view slot = columns[0];
  if (slot.size() < 2 || slot.back() != ':' || !is_decimal(slot.substr(0, slot.size() - 1))) return std::nullopt;
  const std::optional<int> port = address_port(columns[LOCAL_COLUMN]);
  if (!port || !address_port(columns[REMOTE_COLUMN])) return std::nullopt;
  const std::string_view state_column = columns[STATE_COLUMN];
  if (state_column.size() != STATE_DIGITS || !is_hex(state_column)) return std::nullopt;
  const std::optional<unsigned> state = parse_number<unsigned>(state_column, 16);
  if (!is_decimal(columns[INODE_COLUMN])) return std::nullopt;
  const std::optional<ino_t> inode = parse_number<ino_t>(columns[INODE_COLUMN], 10);
  if (!state || !inode) return std::nullopt;
  // Nothing holds port 0; a TCP socket holds its port only while listening.
  if (*port == 0 || (protocol == Protocol::tcp && *state != TCP_LISTEN)) return std::nullopt;
  return HeldSocket{protocol, *port, *inode};
}

using PortKey = std::pair<Protocol, int>;

// The sockets of one table that hold a port, or why the table could not be
// read. A missing table (no IPv6, say) holds nothing.
struct TableRead {
  std::vector<HeldSocket> held;
  std::string error;
};

TableRead read_socket_table(const Host& host, const SocketTable& table) {
  const ReadResult& read = host.kernel_table(table.path, MAX_TABLE_SIZE);
  switch (read.outcome) {
    case ReadOutcome::content: return {parse_socket_table(read.content, table.protocol), {}};
    case ReadOutcome::missing: return {};
    case ReadOutcome::too_large:
      return {{}, std::string(table.path) + ": " + std::to_string(MAX_TABLE_MIB) + " MiB を超えています"};
    case ReadOutcome::not_regular: return {{}, std::string(table.path) + ": " + std::strerror(EINVAL)};
    case ReadOutcome::error: break;
  }
  return {{}, std::string(table.path) + ": " + std::strerror(read.error)};
}

// Which rows of an answer ask about each socket.
using RowsByInode = std::unordered_map<ino_t, std::vector<size_t>>;

// The rows whose sockets a process holds a descriptor for, of its first
// `limit` descriptors; `looked_at` is how many were looked at.
std::vector<size_t> rows_held_by(const Host& host, pid_t pid, const RowsByInode& rows_by_inode, size_t limit,
                                 size_t& looked_at, std::vector<ino_t>* inodes = nullptr, bool* hidden = nullptr) {
  const DescriptorSockets sockets = host.descriptors(pid, limit);
  looked_at = sockets.looked_at;
  if (hidden && sockets.hidden) *hidden = true;
  std::vector<size_t> rows;
  for (const ino_t inode : sockets.inodes) {
    const auto found = rows_by_inode.find(inode);
    if (found == rows_by_inode.end()) continue;
    rows.insert(rows.end(), found->second.begin(), found->second.end());
    if (inodes) inodes->push_back(inode);
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// Adds to each row the processes that hold one of its sockets: first those
// of `first` (the servers' own), every descriptor of each, then, while a
// socket's holder is still unaccounted for, the other processes by pid,
// within the bounds above. Processes whose descriptors can't be listed are
// left out.
void find_holders(const Host& host, const RowsByInode& rows_by_inode, const std::vector<pid_t>& first,
                  std::vector<PortOwners>& owners) {
  std::unordered_map<ino_t, bool> unaccounted;
  for (const auto& [inode, rows] : rows_by_inode) unaccounted.emplace(inode, true);
  size_t left = unaccounted.size();
  bool hidden = false;
  const auto add_holder = [&](pid_t pid, size_t limit) {
    size_t looked_at = 0;
    std::vector<ino_t> inodes;
    const std::vector<size_t> rows = rows_held_by(host, pid, rows_by_inode, limit, looked_at, &inodes, &hidden);
    if (!rows.empty()) {
      const std::string name = host.name(pid);
      for (const size_t row : rows) owners[row].holders.push_back({pid, name});
    }
    for (const ino_t inode : inodes) {
      if (bool& open = unaccounted[inode]; open) {
        open = false;
        --left;
      }
    }
    return looked_at;
  };
  for (const pid_t pid : first) add_holder(pid, SIZE_MAX);

  size_t budget = MAX_OTHER_DESCRIPTORS;
  for (const pid_t pid : host.processes()) {
    if (left == 0 || budget == 0) break;
    if (std::find(first.begin(), first.end(), pid) != first.end()) continue;
    budget -= add_holder(pid, std::min(budget, MAX_DESCRIPTORS_PER_PROCESS));
  }
  for (PortOwners& row : owners) {
    row.hidden = row.held && row.holders.empty() && hidden;
    const auto by_pid = [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; };
    const auto same_pid = [](const PortHolder& a, const PortHolder& b) { return a.pid == b.pid; };
    std::sort(row.holders.begin(), row.holders.end(), by_pid);
    row.holders.erase(std::unique(row.holders.begin(), row.holders.end(), same_pid), row.holders.end());
  }
}

}  // namespace

std::string_view protocol_name(Protocol protocol) { return protocol == Protocol::udp ? "UDP" : "TCP"; }

std::vector<HeldSocket> parse_socket_table(std::string_view text, Protocol protocol) {
  std::vector<HeldSocket> held;
  for (const std::string_view line : lines_of(text)) {
    if (line.size() > LONGEST_LINE) continue;
    if (const std::optional<HeldSocket> socket = parse_entry(line, protocol)) held.push_back(*socket);
  }
  return held;
}

std::vector<PortOwners> find_port_owners(const Host& host, const std::vector<std::pair<Protocol, int>>& ports,
                                         const std::vector<pid_t>& first) {
  std::vector<PortOwners> owners;
  std::map<PortKey, std::vector<size_t>> rows_by_port;
  for (const auto& [protocol, port] : ports) {
    rows_by_port[{protocol, port}].push_back(owners.size());
    PortOwners row;
    row.protocol = protocol;
    row.port = port;
    owners.push_back(std::move(row));
  }

  std::vector<HeldSocket> held;
  for (const SocketTable& table : SOCKET_TABLES) {
    const bool asked = std::any_of(ports.begin(), ports.end(), [&table](const PortKey& key) {
      return key.first == table.protocol;
    });
    if (!asked) continue;
    TableRead read = read_socket_table(host, table);
    if (read.error.empty()) {
      held.insert(held.end(), read.held.begin(), read.held.end());
      continue;
    }
    for (PortOwners& row : owners) {
      if (row.protocol == table.protocol && row.error.empty()) row.error = read.error;
    }
  }

  RowsByInode rows_by_inode;
  for (const HeldSocket& socket : held) {
    const auto rows = rows_by_port.find({socket.protocol, socket.port});
    if (rows == rows_by_port.end()) continue;
    for (const size_t row : rows->second) {
      if (!owners[row].error.empty()) continue;
      owners[row].held = true;
      // A socket without an inode has no descriptor to find.
      if (socket.inode != 0) rows_by_inode[socket.inode].push_back(row);
    }
  }
  if (!rows_by_inode.empty()) find_holders(host, rows_by_inode, first, owners);
  return owners;
}

std::vector<HeldPorts> find_held_ports(const Host& host, const std::vector<std::vector<pid_t>>& groups) {
  std::vector<HeldPorts> answer(groups.size());
  bool any = false;
  for (const auto& group : groups) any = any || !group.empty();
  if (!any) return answer;
  std::vector<HeldSocket> held;
  std::string error;
  for (const SocketTable& table : SOCKET_TABLES) {
    const TableRead read = read_socket_table(host, table);
    held.insert(held.end(), read.held.begin(), read.held.end());
    if (error.empty()) error = read.error;
  }
  RowsByInode by_inode;  // socket -> its indexes in `held`
  for (size_t i = 0; i < held.size(); ++i)
    if (held[i].inode != 0) by_inode[held[i].inode].push_back(i);
  for (size_t g = 0; g < groups.size(); ++g) {
    HeldPorts& ports = answer[g];
    ports.error = error;
    for (const pid_t pid : groups[g]) {
      size_t looked_at = 0;  // a server's own descriptors are all read
      for (const size_t index : rows_held_by(host, pid, by_inode, SIZE_MAX, looked_at, nullptr, &ports.hidden)) {
        ports.ports.emplace_back(held[index].protocol, held[index].port);
      }
    }
    std::sort(ports.ports.begin(), ports.ports.end());
    ports.ports.erase(std::unique(ports.ports.begin(), ports.ports.end()), ports.ports.end());
  }
  return answer;
}
