#include "control/direct_server.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "control/processes.hpp"
#include "file_io.hpp"
#include "paths.hpp"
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

pid_t launch_direct_server(const std::string& name, const DirectCommand& command, const BeforeServer& before_server) {
  const auto starting = [&before_server](int log_fd) -> BeforeProgram {
    if (!before_server) return {};
    return [&before_server, log_fd](pid_t pid) { before_server(pid, log_fd); };
  };
  if (!is_directory_following_links(server_log_dir(name))) {
    return started(start_unwaited(direct_argv(command), -1, starting(-1))).pid;
  }
  const FileDescriptor log = open_for_append(server_log(name));
  return started(start_unwaited(direct_argv(command), log.fd, starting(log.fd))).pid;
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

std::string direct_stop_pattern(const DirectCommand& command) {
  return "(^| )" + command_line_regex(command.executable + " -c " + command.cfg + " -e " + command.entry) + "$";
}
