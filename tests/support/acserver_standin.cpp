// A stand-in for the dedicated server executable in tests: takes -c and -e,
// prints its arguments and then a line every second, and runs until SIGTERM
// (or SIGINT), when it exits with status 0.
//
// A [STANDIN] section in its server_cfg.ini (the -c file) makes it misbehave
// as real servers do; a missing file or section leaves it well-behaved:
//   exit_status=N     exits at once with status N (a taken port, a bad path)
//   exit_signal=N     dies at once of signal N, without a core dump
//   ignore_sigterm=1  ignores SIGTERM (SIGINT still stops it)
//   stop_seconds=N    takes N seconds to exit after SIGTERM or SIGINT

#include <sys/resource.h>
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

struct Behaviour {
  int exit_status = -1;
  int exit_signal = 0;
  bool ignore_sigterm = false;
  unsigned stop_seconds = 0;
};

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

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
  }
  return behaviour;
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
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
  std::signal(SIGTERM, behaviour.ignore_sigterm ? SIG_IGN : request_stop);
  std::signal(SIGINT, request_stop);
  for (unsigned tick = 1; !stop_requested; ++tick) {
    sleep(1);
    if (!stop_requested) std::printf("standin tick %u\n", tick);
  }
  std::printf("standin stopping\n");
  for (unsigned left = behaviour.stop_seconds; left > 0;) left = sleep(left);
  return 0;
}
