/*
 * Starts or stops one registered server, through systemd when its record says so and otherwise as
 * a process of its own. Both entry points load the registry, look the name up and return 0 with
 * nothing started or stopped when it isn't found. No process id is kept for a directly started
 * server: stopping finds it again by its command line, so the start arguments and the stop pattern
 * must keep the same parts in the same order.
 */
#include "control/start_stop.hpp"

#include "commands.hpp"
#include "console.hpp"
#include "control/runner.hpp"
#include "control/unit_template.hpp"
#include "failure.hpp"
#include "registry/registry.hpp"
#include "utf8.hpp"

namespace {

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
      // When nothing can be decoded here, a single byte is taken, so the loop still advances. A
      // three-byte character becomes .{1,3}, which matches it printed as one character or as three
      // '?'.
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

// stop_direct picks elements 0, 2 and 4 out of this vector, so a new argument must be matched
// there and in direct_stop_pattern.
Argv direct_command(const ServerRecord& record) {
  return {record_member(record, "acServer"), "-c", record_member(record, "cfg"), "-e",
          record_member(record, "entry")};
}

int start_systemd(const std::string& name) {
  const std::string service_name = unit_instance_name(name);
  say("🚀 systemd サーバー '" + name + "' を起動します...");
  // A failed enable returns here, before the unit is started.
  if (!run_systemctl("enable", service_name, true)) return 1;
  if (!run_systemctl("start", service_name)) return 1;
  say("✅ 起動要求を systemd に送信しました。");
  return 0;
}

int start_direct(const std::string& name, const ServerRecord& record) {
  say("🚀 手動サーバー '" + name + "' を起動中...");
  start_unwaited(direct_command(record));
  say("✅ 手動サーバーを起動しました。");
  return 0;
}

int stop_systemd(const std::string& name) {
  const std::string service_name = unit_instance_name(name);
  say("🛑 systemd サーバー '" + name + "' を停止します...");
  if (!run_systemctl("stop", service_name)) return 1;
  say("✅ 停止要求を systemd に送信しました。");
  return 0;
}

int stop_direct(const std::string& name, const ServerRecord& record) {
  say("🛑 手動サーバー '" + name + "' を停止中...");
  const Argv command = direct_command(record);
  const std::string pattern = direct_stop_pattern(command[0], command[2], command[4]);
  // No matching process is not an error: the server was not running.
  if (std::optional<StartFailure> failure = run_in_foreground({"pkill", "-f", "--", pattern})) {
    throw Failure("cannot run pkill: " + failure->reason);
  }
  say("✅ 手動サーバーを停止しました。");
  return 0;
}

}  // namespace

std::string direct_stop_pattern(const std::string& ac_server, const std::string& cfg, const std::string& entry) {
  // The front part keeps a longer path that merely ends in ac_server from matching, and "$" keeps
  // entry "e.ini" from matching "e.ini2". For "/s/acServer", "c.ini" and "e.ini" the pattern is
  // (^| )/s/acServer -c c\.ini -e e\.ini$.
  return "(^| )" + command_line_regex(ac_server + " -c " + cfg + " -e " + entry) + "$";
}

int start_server(const std::string& name) {
  const Registry registry = load_config();
  const ServerRecord* record = find_registered(registry, name);
  if (!record) return 0;
  return is_systemd_managed(*record) ? start_systemd(name) : start_direct(name, *record);
}

int stop_server(const std::string& name) {
  const Registry registry = load_config();
  const ServerRecord* record = find_registered(registry, name);
  if (!record) return 0;
  return is_systemd_managed(*record) ? stop_systemd(name) : stop_direct(name, *record);
}
