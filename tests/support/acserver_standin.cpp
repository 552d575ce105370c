// A stand-in for the dedicated server executable in tests: takes -c and -e,
// binds the ports its server_cfg.ini asks for ([SERVER] UDP_PORT as UDP,
// TCP_PORT and HTTP_PORT as TCP listeners, on every address: the tests run
// it in a network namespace of their own), prints its arguments and then a
// line every second, and runs until SIGTERM (or SIGINT), when it exits with
// status 0. A port that is taken ends it at once with status 1, as the real
// server does. A cfg that can't be read binds nothing.
//
// A [STANDIN] section in the same file makes it misbehave as real servers
// do; without one it is well-behaved:
//   exit_status=N     exits at once with status N (a mistyped path)
//   exit_signal=N     dies at once of signal N, without a core dump
//   ignore_sigterm=1  ignores SIGTERM (SIGINT still stops it)
//   stop_seconds=N    takes N seconds to exit after SIGTERM or SIGINT
//   child_ports=1     a child process binds the ports and holds them, as a
//                     server's helper process may; it ends with the server

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

std::string trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

struct Behaviour {
  int exit_status = -1;
  int exit_signal = 0;
  bool ignore_sigterm = false;
  unsigned stop_seconds = 0;
  bool child_ports = false;
};

Behaviour read_behaviour(const char* cfg) {
  Behaviour behaviour;
  std::ifstream in(cfg);
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (!line.empty() && line.front() == '[') {
      in_section = line == "[STANDIN]";
      continue;
    }
    const size_t equals = line.find('=');
    if (!in_section || equals == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, equals));
    const int value = std::atoi(trimmed(line.substr(equals + 1)).c_str());
    if (key == "exit_status") behaviour.exit_status = value;
    else if (key == "exit_signal") behaviour.exit_signal = value;
    else if (key == "ignore_sigterm") behaviour.ignore_sigterm = value != 0;
    else if (key == "stop_seconds") behaviour.stop_seconds = static_cast<unsigned>(value);
    else if (key == "child_ports") behaviour.child_ports = value != 0;
  }
  return behaviour;
}

// Binds one port; false when it is taken.
bool bind_port(int type, int port) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  return type != SOCK_STREAM || listen(fd, 8) == 0;  // the socket stays open until the end
}

// Binds the ports of the cfg's [SERVER] section; false when one is taken.
bool bind_ports(const char* cfg) {
  std::ifstream in(cfg);
  std::string line, section;
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (!line.empty() && line.front() == '[') {
      section = line;
      continue;
    }
    const size_t equals = line.find('=');
    if (section != "[SERVER]" || equals == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, equals));
    const int port = std::atoi(trimmed(line.substr(equals + 1)).c_str());
    if (port <= 0) continue;
    const int type = key == "UDP_PORT" ? SOCK_DGRAM : (key == "TCP_PORT" || key == "HTTP_PORT") ? SOCK_STREAM : 0;
    if (type && !bind_port(type, port)) {
      std::printf("standin: port %s=%d is taken\n", key.c_str(), port);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* cfg = nullptr;
  const char* entry = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-c") == 0) cfg = argv[++i];
    else if (std::strcmp(argv[i], "-e") == 0) entry = argv[++i];
  }
  if (!cfg || !entry) {
    std::fprintf(stderr, "usage: %s -c server_cfg.ini -e entry_list.ini\n", argv[0]);
    return 2;
  }
  const Behaviour behaviour = read_behaviour(cfg);
  std::signal(SIGTERM, behaviour.ignore_sigterm ? SIG_IGN : request_stop);
  std::signal(SIGINT, request_stop);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  pid_t child = -1;
  if (behaviour.child_ports) {
    child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (!bind_ports(cfg)) return 1;
      std::printf("standin child %d holds the ports\n", static_cast<int>(getpid()));
      while (!stop_requested) pause();
      return 0;
    }
  } else if (!bind_ports(cfg)) {
    return 1;
  }
  std::printf("standin started: -c %s -e %s\n", cfg, entry);
  if (behaviour.exit_status >= 0) {
    std::printf("standin exiting at once with status %d\n", behaviour.exit_status);
    return behaviour.exit_status;
  }
  if (behaviour.exit_signal > 0) {
    std::printf("standin dying at once of signal %d\n", behaviour.exit_signal);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::signal(behaviour.exit_signal, SIG_DFL);
    std::raise(behaviour.exit_signal);
    return 1;
  }
  for (unsigned tick = 1; !stop_requested; ++tick) {
    sleep(1);
    if (!stop_requested) std::printf("standin tick %u\n", tick);
  }
  std::printf("standin stopping\n");
  if (child > 0) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
  }
  for (unsigned left = behaviour.stop_seconds; left > 0;) left = sleep(left);
  return 0;
}
