#include "control/listening.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "file_io.hpp"

namespace {

constexpr const char* PROC = "/proc";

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
// An entry is some 150 characters (IPv4) or 180 (IPv6); a longer stretch
// without a newline is not an entry and is skipped.
constexpr size_t LONGEST_LINE = 4096;
constexpr size_t READ_SIZE = 65536;

// What readlink shows for a descriptor of a socket: socket:[INODE].
constexpr std::string_view SOCKET_LINK_PREFIX = "socket:[";
constexpr std::string_view SOCKET_LINK_SUFFIX = "]";
// A link longer than this is not a socket's.
constexpr size_t LINK_BUFFER = 64;
// /proc/PID/comm is at most 15 bytes and a newline; read a little more.
constexpr size_t COMM_BUFFER = 64;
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
// Which rows of the answer ask about each port.
using RowsByPort = std::map<PortKey, std::vector<size_t>>;

// Adds the sockets of `text`, complete lines only, that hold one of the
// wanted ports.
// Without `wanted`, every socket that holds a port is kept.
void keep_wanted(std::string_view text, Protocol protocol, const RowsByPort* wanted, std::vector<HeldSocket>& held) {
  for (const HeldSocket& socket : parse_socket_table(text, protocol)) {
    if (!wanted || wanted->count({socket.protocol, socket.port}) != 0) held.push_back(socket);
  }
}

// Reads one socket table a piece at a time, so that a host with many
// connections never has its whole table in memory, and adds the sockets
// that hold a wanted port. A missing table holds nothing. Otherwise a table
// that can't be read gives the reason.
std::optional<std::string> read_socket_table(const SocketTable& table, const RowsByPort* wanted,
                                             std::vector<HeldSocket>& held) {
  const auto reason = [&table](int error) { return std::string(table.path) + ": " + std::strerror(error); };
  const int fd = open(table.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return reason(errno);
  }
  const FileDescriptor closer{fd};
  std::string pending;        // the start of a line whose end is not read yet
  bool skipping_line = false;  // within a line too long to be an entry
  char buffer[READ_SIZE];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return reason(errno);
    }
    if (n == 0) break;
    std::string_view piece(buffer, static_cast<size_t>(n));
    if (skipping_line) {
      const size_t newline = piece.find('\n');
      if (newline == std::string_view::npos) continue;
      piece.remove_prefix(newline + 1);
      skipping_line = false;
    }
    pending.append(piece);
    const size_t last_newline = pending.rfind('\n');
    if (last_newline != std::string::npos) {
      keep_wanted(std::string_view(pending).substr(0, last_newline + 1), table.protocol, wanted, held);
      pending.erase(0, last_newline + 1);
    }
    if (pending.size() > LONGEST_LINE) {
      pending.clear();
      skipping_line = true;
    }
  }
  if (!skipping_line) keep_wanted(pending, table.protocol, wanted, held);
  return std::nullopt;
}

// A directory listing, closed when it goes out of scope.
struct DirectoryListing {
  DIR* dir;
  explicit DirectoryListing(DIR* dir) : dir(dir) {}
  ~DirectoryListing() {
    if (dir) closedir(dir);
  }
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
};

// The next name in a listing other than "." and "..", or nothing at its end
// or when it can't be read further (a process that ended meanwhile, say).
std::optional<std::string_view> next_name(DIR* dir) {
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) return std::nullopt;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return name;
  }
}

// The socket a descriptor refers to, from what readlink shows for it.
std::optional<ino_t> socket_inode(std::string_view link) {
  if (link.size() <= SOCKET_LINK_PREFIX.size() + SOCKET_LINK_SUFFIX.size() ||
      link.substr(0, SOCKET_LINK_PREFIX.size()) != SOCKET_LINK_PREFIX ||
      link.substr(link.size() - SOCKET_LINK_SUFFIX.size()) != SOCKET_LINK_SUFFIX) {
    return std::nullopt;
  }
  link.remove_prefix(SOCKET_LINK_PREFIX.size());
  link.remove_suffix(SOCKET_LINK_SUFFIX.size());
  if (!is_decimal(link)) return std::nullopt;
  return parse_number<ino_t>(link, 10);
}

// The rows whose sockets one process holds a descriptor for, each once;
// none when its descriptors can't be listed. At most `limit` descriptors are
// looked at; `looked_at` is how many were.
std::vector<size_t> rows_held_by(int proc_fd, std::string_view pid,
                                 const std::unordered_map<ino_t, std::vector<size_t>>& rows_by_inode, size_t limit,
                                 size_t& looked_at) {
  std::vector<size_t> rows;
  looked_at = 0;
  const int fd = openat(proc_fd, (std::string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return rows;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return rows;
  }
  const DirectoryListing listing{dir};
  char link[LINK_BUFFER];
  while (looked_at < limit) {
    const std::optional<std::string_view> name = next_name(dir);
    if (!name) break;
    ++looked_at;
    const ssize_t n = readlinkat(dirfd(dir), std::string(*name).c_str(), link, sizeof link);
    if (n < 0 || static_cast<size_t>(n) == sizeof link) continue;  // closed meanwhile, or not a socket
    const std::optional<ino_t> inode = socket_inode(std::string_view(link, static_cast<size_t>(n)));
    if (!inode) continue;
    const auto found = rows_by_inode.find(*inode);
    if (found != rows_by_inode.end()) rows.insert(rows.end(), found->second.begin(), found->second.end());
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// A process's name, raw, without the newline; empty when it has ended.
std::string process_name(int proc_fd, std::string_view pid) {
  const int fd = openat(proc_fd, (std::string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const FileDescriptor closer{fd};
  char buffer[COMM_BUFFER];
  ssize_t n;
  do {
    n = read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  std::string name(buffer, static_cast<size_t>(n));
  if (name.back() == '\n') name.pop_back();
  return name;
}

// Adds to each row the processes that hold one of its sockets: first those
// of `first` (the servers' own), every descriptor of each, then the other
// processes in one pass over /proc, within the bounds above. Processes whose
// descriptors can't be listed are left out.
void find_holders(const std::unordered_map<ino_t, std::vector<size_t>>& rows_by_inode,
                  const std::vector<pid_t>& first, std::vector<PortOwners>& owners) {
  const int proc_fd = open(PROC, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return;
  DIR* dir = fdopendir(proc_fd);
  if (!dir) {
    close(proc_fd);
    return;
  }
  const DirectoryListing listing{dir};
  const auto add_holder = [&](pid_t pid, std::string_view name, size_t limit) {
    size_t looked_at = 0;
    const std::vector<size_t> rows = rows_held_by(dirfd(dir), name, rows_by_inode, limit, looked_at);
    if (!rows.empty()) {
      const std::string process = process_name(dirfd(dir), name);
      for (const size_t row : rows) owners[row].holders.push_back({pid, process});
    }
    return looked_at;
  };
  for (const pid_t pid : first) add_holder(pid, std::to_string(pid), SIZE_MAX);

  size_t budget = MAX_OTHER_DESCRIPTORS;
  while (budget > 0) {
    const std::optional<std::string_view> name = next_name(dir);
    if (!name) break;
    if (!is_decimal(*name)) continue;
    const std::optional<pid_t> pid = parse_number<pid_t>(*name, 10);
    if (!pid || std::find(first.begin(), first.end(), *pid) != first.end()) continue;
    budget -= add_holder(*pid, *name, std::min(budget, MAX_DESCRIPTORS_PER_PROCESS));
  }
  for (PortOwners& row : owners) {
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
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.size() > LONGEST_LINE) continue;
    if (const std::optional<HeldSocket> socket = parse_entry(line, protocol)) held.push_back(*socket);
  }
  return held;
}

std::vector<PortOwners> find_port_owners(const std::vector<std::pair<Protocol, int>>& ports,
                                         const std::vector<pid_t>& first) {
  std::vector<PortOwners> owners;
  RowsByPort wanted;
  for (const auto& [protocol, port] : ports) {
    wanted[{protocol, port}].push_back(owners.size());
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
    const std::optional<std::string> error = read_socket_table(table, &wanted, held);
    if (!error) continue;
    for (PortOwners& row : owners) {
      if (row.protocol == table.protocol && row.error.empty()) row.error = *error;
    }
  }

  std::unordered_map<ino_t, std::vector<size_t>> rows_by_inode;
  for (const HeldSocket& socket : held) {
    for (const size_t row : wanted.at({socket.protocol, socket.port})) {
      if (!owners[row].error.empty()) continue;
      owners[row].held = true;
      // A socket without an inode has no descriptor to find.
      if (socket.inode != 0) rows_by_inode[socket.inode].push_back(row);
    }
  }
  if (!rows_by_inode.empty()) find_holders(rows_by_inode, first, owners);
  return owners;
}

std::vector<HeldPorts> find_held_ports(const std::vector<std::vector<pid_t>>& groups) {
  std::vector<HeldPorts> answer(groups.size());
  bool any = false;
  for (const auto& group : groups) any = any || !group.empty();
  if (!any) return answer;
  std::vector<HeldSocket> held;
  std::string error;
  for (const SocketTable& table : SOCKET_TABLES) {
    if (const std::optional<std::string> failed = read_socket_table(table, nullptr, held)) {
      if (error.empty()) error = *failed;
    }
  }
  std::unordered_map<ino_t, std::vector<size_t>> by_inode;  // socket -> its indexes in `held`
  for (size_t i = 0; i < held.size(); ++i)
    if (held[i].inode != 0) by_inode[held[i].inode].push_back(i);
  const int proc_fd = open(PROC, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) {
    for (HeldPorts& ports : answer) ports.error = std::string(PROC) + ": " + std::strerror(errno);
    return answer;
  }
  const FileDescriptor closer{proc_fd};
  for (size_t g = 0; g < groups.size(); ++g) {
    HeldPorts& ports = answer[g];
    ports.error = error;
    for (const pid_t pid : groups[g]) {
      size_t looked_at = 0;  // a server's own descriptors are all read
      for (const size_t index : rows_held_by(proc_fd, std::to_string(pid), by_inode, SIZE_MAX, looked_at)) {
        ports.ports.emplace_back(held[index].protocol, held[index].port);
      }
    }
    std::sort(ports.ports.begin(), ports.ports.end());
    ports.ports.erase(std::unique(ports.ports.begin(), ports.ports.end()), ports.ports.end());
  }
  return answer;
}
