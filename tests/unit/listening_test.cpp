#include "control/listening.hpp"
#include "control/processes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One entry of a socket table as the kernel writes it; only the local
// address, the state and the inode vary here.
std::string entry(const std::string& local, const std::string& state, const std::string& inode,
                  const std::string& remote = "00000000:0000") {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}

const std::string HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string ANY6 = "00000000000000000000000000000000";

struct Held {
  int port;
  ino_t inode;
  bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Held& held) { return out << held.port << "/" << held.inode; }

struct TableCase {
  const char* name;
  Protocol protocol;
  std::string text;
  std::vector<Held> expected;
};

}  // namespace

TEST(ParseSocketTable, FindsTheSocketsThatHoldAPort) {
  const TableCase cases[] = {
      {"TCP: only LISTEN holds, not ESTABLISHED or TIME_WAIT on the same port", Protocol::tcp,
       HEADER + entry("0100007F:2580", "01", "201", "0100007F:D431") + entry("00000000:2580", "0A", "200") +
           entry("0100007F:2580", "06", "0", "0100007F:D432"),
       {{9600, 200}}},
      {"UDP: bound sockets hold their port whatever the state", Protocol::udp,
       HEADER + entry("00000000:2580", "07", "300") + entry("0100007F:1F91", "01", "301", "0100007F:D431"),
       {{9600, 300}, {8081, 301}}},
      {"IPv6 addresses", Protocol::tcp,
       HEADER + entry(ANY6 + ":1F91", "0A", "400", ANY6 + ":0000") +
           entry("0000000000000000FFFF00000100007F:2580", "0A", "401", ANY6 + ":0000"),
       {{8081, 400}, {9600, 401}}},
      {"port edges, hex in either case; port 0 is held by nothing", Protocol::udp,
       entry("00000000:0001", "07", "1") + entry("00000000:FFFF", "07", "2") + entry("00000000:ffff", "07", "3") +
           entry("00000000:0000", "07", "4"),
       {{1, 1}, {65535, 2}, {65535, 3}}},
      {"malformed lines are skipped, the rest kept", Protocol::tcp,
       HEADER + "\n" + "   0: 00000000:2580 00000000:0000 0A\n" +  // cut short before the inode
           entry("00000000:ZZZZ", "0A", "10") +                       // port not hex
           entry("00000000:580", "0A", "11") +                        // port of three digits
           entry("000000:2580", "0A", "12") +                         // address of six digits
           entry("00000000-2580", "0A", "13") +                       // no colon
           entry("00000000:2580", "A", "14") +                        // state of one digit
           entry("00000000:2580", "0A", "15x") +                      // inode not a number
           entry("00000000:2580", "0A", "-16") +                      // inode negative
           entry("00000000:2580", "0A", "99999999999999999999999") +  // inode beyond ino_t
           entry("00000000:2580", "0A", "17", "00000000:XYZW") +      // remote port not hex
           "x0: 00000000:2580 00000000:0000 0A 0 0 0 0 0 18\n" +      // slot not a number
           std::string("\0\xff\n", 3) + std::string(5000, 'x') + "\n" + entry("00000000:2580", "0A", "19"),
       {{9600, 19}}},
      {"the last line needs no newline", Protocol::tcp,
       HEADER + entry("00000000:2580", "0A", "20").substr(0, entry("00000000:2580", "0A", "20").size() - 1),
       {{9600, 20}}},
      {"empty text", Protocol::tcp, "", {}},
  };
  for (const TableCase& c : cases) {
    std::vector<Held> found;
    for (const HeldSocket& socket : parse_socket_table(c.text, c.protocol)) {
      EXPECT_EQ(socket.protocol, c.protocol) << c.name;
      found.push_back({socket.port, socket.inode});
    }
    EXPECT_EQ(found, c.expected) << c.name;
  }
}

TEST(ProtocolName, NamesEachProtocol) {
  EXPECT_EQ(protocol_name(Protocol::udp), "UDP");
  EXPECT_EQ(protocol_name(Protocol::tcp), "TCP");
}

namespace {

// A socket of this process on 127.0.0.1 at a port the kernel picks, closed
// when it goes out of scope.
struct LoopbackSocket {
  int fd = -1;
  int port = 0;
  LoopbackSocket(int type, bool listening) {
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (listening && listen(fd, 1) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
  }
  ~LoopbackSocket() {
    if (fd >= 0) close(fd);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
};

// A port nothing held a moment ago: one the kernel picked for a socket that
// is closed again.
int free_port(int type) { return LoopbackSocket(type, false).port; }

// A child process that keeps this process's descriptors open until it is
// ended; it waits to read from a pipe whose writing end only the parent has.
struct WaitingChild {
  pid_t pid = -1;
  int release = -1;
  WaitingChild() {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(pipe_ends[1]);
      char byte;
      while (read(pipe_ends[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(pipe_ends[0]);
    release = pipe_ends[1];
  }
  ~WaitingChild() {
    if (release >= 0) close(release);
    if (pid > 0) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;
};

std::vector<pid_t> holder_pids(const PortOwners& owners) {
  std::vector<pid_t> pids;
  for (const PortHolder& holder : owners.holders) pids.push_back(holder.pid);
  return pids;
}

}  // namespace

TEST(FindPortOwners, NamesThisProcessForItsOwnSockets) {
  const LoopbackSocket tcp(SOCK_STREAM, true);
  const LoopbackSocket udp(SOCK_DGRAM, false);
  ASSERT_NE(tcp.port, 0);
  ASSERT_NE(udp.port, 0);
  // A second descriptor for the same socket still names the process once.
  const int tcp_again = dup(tcp.fd);
  ASSERT_GE(tcp_again, 0);
  const int unheld_tcp = free_port(SOCK_STREAM);
  const int unheld_udp = free_port(SOCK_DGRAM);
  ASSERT_NE(unheld_tcp, 0);
  ASSERT_NE(unheld_udp, 0);

  // A bound UDP port is not a TCP listener, nor the other way round; the
  // same port asked twice gets two answers.
  struct Asked {
    Protocol protocol;
    int port;
    bool own;  // held by this process's socket
  };
  const Asked asked[] = {
      {Protocol::tcp, tcp.port, true},    {Protocol::udp, udp.port, true},    {Protocol::tcp, unheld_tcp, false},
      {Protocol::udp, unheld_udp, false}, {Protocol::tcp, tcp.port, true},
  };
  std::vector<std::pair<Protocol, int>> ports;
  for (const Asked& a : asked) ports.emplace_back(a.protocol, a.port);
  const std::vector<PortOwners> owners = find_port_owners(Host(), ports);
  close(tcp_again);

  ASSERT_EQ(owners.size(), ports.size());
  const std::string name = std::string(program_invocation_short_name).substr(0, 15);
  for (size_t i = 0; i < ports.size(); ++i) {
    const PortOwners& row = owners[i];
    const bool own = asked[i].own;
    SCOPED_TRACE(std::string(protocol_name(asked[i].protocol)) + " " + std::to_string(asked[i].port));
    EXPECT_EQ(row.protocol, asked[i].protocol);
    EXPECT_EQ(row.port, asked[i].port);
    EXPECT_EQ(row.error, "");
    EXPECT_EQ(row.held, own);
    if (own) {
      ASSERT_EQ(holder_pids(row), std::vector<pid_t>{getpid()});
      EXPECT_EQ(row.holders[0].name, name);
    } else {
      EXPECT_TRUE(row.holders.empty());
    }
  }
}

// Every one of the servers' own processes that shares a socket is named, in
// pid order; among the other processes, the first found answers for the
// socket, and no more of them are read.
TEST(FindPortOwners, NamesEveryOwnProcessThatSharesASocketAndOneOther) {
  const LoopbackSocket tcp(SOCK_STREAM, true);
  ASSERT_NE(tcp.port, 0);
  const WaitingChild child;
  ASSERT_GT(child.pid, 0);
  std::vector<pid_t> both = {getpid(), child.pid};
  std::sort(both.begin(), both.end());

  const Host host;
  const std::vector<PortOwners> own = find_port_owners(host, {{Protocol::tcp, tcp.port}}, {getpid(), child.pid});
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own[0].held);
  EXPECT_EQ(holder_pids(own[0]), both);
  const std::vector<PortOwners> others = find_port_owners(host, {{Protocol::tcp, tcp.port}});
  EXPECT_EQ(holder_pids(others[0]), std::vector<pid_t>{both.front()});
}

TEST(FindPortOwners, AskedNothingFindsNothing) { EXPECT_TRUE(find_port_owners(Host(), {}).empty()); }

// A process that holds a port's socket behind some seventeen thousand other
// descriptors (as anyone may hold a million) is not read that far, unless
// it is one of the servers' own, which are read first and in full.
TEST(FindPortOwners, ReadsOtherProcessesBoundedlyAndTheServersOwnInFull) {
  constexpr int MANY = 17000;
  constexpr int SOCKET_FD = MANY + 10;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit wanted{SOCKET_FD + 16, std::max<rlim_t>(limit.rlim_max, SOCKET_FD + 16)};
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) GTEST_SKIP() << "cannot raise the descriptor limit to " << SOCKET_FD + 16;

  int port = 0;
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = -1;
  {
    const LoopbackSocket tcp(SOCK_STREAM, true);
    ASSERT_NE(tcp.port, 0);
    port = tcp.port;
    pid = fork();
    if (pid == 0) {
      // Only the child keeps the socket, at a descriptor past all the others.
      if (dup2(tcp.fd, SOCKET_FD) < 0) _exit(1);
      close(tcp.fd);
      const int null = open("/dev/null", O_RDONLY);
      for (int fd = 3; fd < MANY; ++fd) {
        if (fd != null && fd != release[0] && fd != ready[1] && dup2(null, fd) < 0) _exit(1);
      }
      (void)!write(ready[1], "x", 1);
      char byte;
      while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
  }
  close(release[0]);
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  // Within one Host, whose descriptors are read once, a later question that
  // names the process among the servers' own still reads it in full, and
  // one that does not still stops at the bound, in either order.
  struct Asked {
    const char* what;
    bool one_host;
    bool own_first;
  };
  const Asked orders[] = {{"a Host each", false, false}, {"a Host each", false, true}, {"one Host", true, false},
                          {"one Host", true, true}};
  std::vector<std::vector<PortOwners>> others;
  std::vector<std::vector<PortOwners>> own;
  for (const Asked& order : orders) {
    std::optional<Host> shared;
    if (order.one_host) shared.emplace();
    for (int turn = 0; turn < 2; ++turn) {
      std::optional<Host> fresh;
      const Host& host = order.one_host ? *shared : fresh.emplace();
      if ((turn == 0) == order.own_first) {
        own.push_back(find_port_owners(host, {{Protocol::tcp, port}}, {pid}));
      } else {
        others.push_back(find_port_owners(host, {{Protocol::tcp, port}}));
      }
    }
  }
  close(release[1]);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  setrlimit(RLIMIT_NOFILE, &limit);

  for (size_t i = 0; i < std::size(orders); ++i) {
    SCOPED_TRACE(std::string(orders[i].what) + (orders[i].own_first ? ", own first" : ", others first"));
    ASSERT_EQ(others[i].size(), 1u);
    EXPECT_TRUE(others[i][0].held);
    EXPECT_TRUE(others[i][0].holders.empty());
    ASSERT_EQ(own[i].size(), 1u);
    EXPECT_EQ(holder_pids(own[i][0]), std::vector<pid_t>{pid});
  }
}

// A Host reads the socket tables and descriptors once: what opens later is
// not in it, and is seen by a new one.
TEST(FindPortOwners, AnswersFromTheHostAsItWasRead) {
  const LoopbackSocket before(SOCK_STREAM, true);
  ASSERT_NE(before.port, 0);
  std::optional<LoopbackSocket> after;
  {
    const Host host;
    ASSERT_TRUE(find_port_owners(host, {{Protocol::tcp, before.port}})[0].held);
    after.emplace(SOCK_STREAM, true);
    ASSERT_NE(after->port, 0);
    const std::vector<PortOwners> owners =
        find_port_owners(host, {{Protocol::tcp, before.port}, {Protocol::tcp, after->port}}, {getpid()});
    EXPECT_EQ(holder_pids(owners[0]), std::vector<pid_t>{getpid()});
    EXPECT_FALSE(owners[1].held);
    EXPECT_EQ(find_held_ports(host, {{getpid()}})[0].ports,
              (std::vector<std::pair<Protocol, int>>{{Protocol::tcp, before.port}}));
  }
  const Host now;
  const std::vector<PortOwners> owners = find_port_owners(now, {{Protocol::tcp, after->port}});
  EXPECT_EQ(holder_pids(owners[0]), std::vector<pid_t>{getpid()});
  const std::vector<HeldPorts> held = find_held_ports(now, {{getpid()}});
  EXPECT_NE(std::find(held[0].ports.begin(), held[0].ports.end(), std::make_pair(Protocol::tcp, after->port)),
            held[0].ports.end());
}
