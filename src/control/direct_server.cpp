#include "control/direct_server.hpp"

#include <signal.h>
#include <unistd.h>
// Debian 12's glibc declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "control/processes.hpp"
#include "utf8.hpp"

namespace {

// pkill's exit status when no process matched, or none could be signalled.
constexpr int PKILL_NO_MATCH = 1;
constexpr std::string_view REGEX_SPECIALS = "\\^$.|?*+()[]{}";

// pkill matches against a printable copy of each command line: a control
// character shows as '?', and so does each byte of a character that the
// locale can't print (every non-ASCII one in the C locale). Those places
// match any one to n characters; everything else matches literally.
std::string command_line_regex(const std::string& text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x20 || c == 0x7F) {
      out += '.';
      ++pos;
    } else if (c >= 0x80) {
      const std::optional<Utf8Char> ch = decode_utf8(text, pos);
      const size_t length = ch ? ch->length : 1;
      out += ".{1," + std::to_string(length) + "}";
      pos += length;
    } else {
      if (REGEX_SPECIALS.find(static_cast<char>(c)) != std::string_view::npos) out += '\\';
      out += static_cast<char>(c);
      ++pos;
    }
  }
  return out;
}

}  // namespace

Argv direct_argv(const DirectCommand& command) {
  return {command.executable, "-c", command.cfg, "-e", command.entry};
}

pid_t launch_direct_server(const DirectCommand& command, int output_fd, const BeforeProgram& before_server) {
  return started(start_unwaited(direct_argv(command), output_fd, before_server)).pid;
}

StopResult stop_direct_server(const DirectCommand& command) {
  // pkill exits 1 both when nothing matched and when it could not signal what
  // did, so whether anything was there is looked up first.
  const std::string pattern = direct_stop_pattern(command);
  const std::vector<pid_t> matching = find_processes(pattern);
  const RunResult result = started(run_in_foreground({"pkill", "-f", "--", pattern}));
  if (result.status == 0) return {true, 0};
  if (result.status == PKILL_NO_MATCH && std::none_of(matching.begin(), matching.end(), is_running)) {
    return {true, result.status};
  }
  return {false, result.status};
}

int terminate_launched(const Launch& launch) {
  const int fd = pidfd_open(launch.pid, 0);
  if (fd < 0) return errno == ESRCH ? 0 : errno;
  // The descriptor names one process from now on; the check tells which.
  const std::optional<unsigned long long> ticks = process_start_ticks(launch.pid);
  int error = 0;
  if (ticks && *ticks == launch.start_ticks && pidfd_send_signal(fd, SIGTERM, nullptr, 0) != 0 && errno != ESRCH) {
    error = errno;
  }
  close(fd);
  return error;
}

std::string direct_stop_pattern(const DirectCommand& command) {
  return "(^| )" + command_line_regex(command.executable + " -c " + command.cfg + " -e " + command.entry) + "$";
}
