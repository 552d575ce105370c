#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/host.hpp"

// Which processes hold which network ports, read from the kernel's socket
// tables (/proc/net/tcp, tcp6, udp, udp6) and the descriptors of the
// processes in /proc, as a command's Host has them. Only reading; nothing
// here prints.

enum class Protocol { udp, tcp };

// "UDP" or "TCP".
std::string_view protocol_name(Protocol protocol);

// A socket that holds a port: a TCP socket listening on it, or a UDP socket
// bound to it. `inode` names the socket as the descriptors that refer to it
// show it (socket:[INODE]).
struct HeldSocket {
  Protocol protocol = Protocol::tcp;
  int port = 0;
  ino_t inode = 0;
};

// The sockets that hold a port in the text of one socket table, IPv4 or
// IPv6, in the order of its lines: for TCP, the lines in state LISTEN; for
// UDP, every line with a local port. The header line and any line that is
// not a well-formed entry are skipped.
std::vector<HeldSocket> parse_socket_table(std::string_view text, Protocol protocol);

// A process that holds a port, with its name as /proc/PID/comm gives it: raw
// bytes, the trailing newline removed, empty when the process ended before
// it could be read. The name is the process's own choice: escape it before
// showing it.
struct PortHolder {
  pid_t pid = 0;
  std::string name;
};

// What is known of one port.
struct PortOwners {
  Protocol protocol = Protocol::tcp;
  int port = 0;
  // Not empty when the kernel's table for this protocol could not be read:
  // then whether the port is held is unknown, and `held` and `holders` say
  // nothing. It names the table and the reason.
  std::string error;
  // Whether any socket holds the port.
  bool held = false;
  // The processes with a descriptor for such a socket, by pid, each once.
  // Empty while `held` is true when none of them could be seen (beyond the
  // bounds, or in another PID namespace).
  std::vector<PortHolder> holders;
  // Held, no holder seen, and some process's descriptors were hidden from
  // this caller (another user's, to a caller not root): it may be theirs.
  bool hidden = false;
};

// The owners of each of `ports`, in the order asked, from the host's socket
// tables (each read whole, up to 128 MiB, once per Host; a missing table,
// no IPv6 say, holds nothing; a larger one, or one that can't be read
// otherwise, makes its protocol's ports unknown).
//
// Only the descriptors that can answer are read. The processes of `first`
// (the servers' own) come first, every descriptor of each: every holder
// among them is found. Other processes are looked at, by pid, only while a
// held socket's holder is still unaccounted for, and only within a bound
// (per process and in all), so that no user slows the views down by
// holding descriptors by the million; such a socket's first holder found is
// its holder, and one beyond the bound is not found (the port shows held by
// a process not seen).
std::vector<PortOwners> find_port_owners(const Host& host, const std::vector<std::pair<Protocol, int>>& ports,
                                         const std::vector<pid_t>& first = {});

// The ports that the processes of each group hold (a TCP socket listening,
// a UDP socket bound), whatever they were asked to hold: each port once, by
// protocol and number. `error` is not empty when a socket table could not
// be read; it names the table and the reason, and that protocol's ports are
// then missing. Descriptors of processes that can't be listed are not seen.
// `hidden`: a process of the group whose descriptors this caller may not
// list (another user's, to a caller not root): what it holds is unknown.
struct HeldPorts {
  std::vector<std::pair<Protocol, int>> ports;
  std::string error;
  bool hidden = false;
};
std::vector<HeldPorts> find_held_ports(const Host& host, const std::vector<std::vector<pid_t>>& groups);
