/*
 * Answers questions about processes, launch records, kernel tables and systemd units from one
 * cached view of the host. The constructor takes the process list and launch records; per-process
 * facts are read on first use into facts_, which running, details and the launch checks share. A
 * failed read is cached as well, so it is not retried. The const methods fill mutable members
 * without a lock, so a Host must not be used by several threads at once.
 */
#include "control/host.hpp"

#include <unistd.h>

#include <algorithm>


namespace {

// The last argument of a command line as /proc holds it (each argument
// ended by a NUL byte); the whole text when it has no NUL.
std::string_view last_argument(std::string_view command_line) {
  // The closing NUL must go first, or rfind would find it and return an empty argument. "a", NUL,
  // "b", NUL gives "b".
  if (!command_line.empty() && command_line.back() == '\0') command_line.remove_suffix(1);
  const size_t start = command_line.rfind('\0');
  return start == std::string_view::npos ? command_line : command_line.substr(start + 1);
}

// The arguments as /proc holds them.
std::string joined(const Argv& argv) {
  std::string text;
  for (const std::string& arg : argv) {
    text += arg;
    text += '\0';
  }
  return text;
}

}  // namespace

Host::Host(UnitsWanted units, std::string run_dir) : wanted_(std::move(units)) {
  pids_ = list_processes();
  booted_ = ::systemd_booted();
  // Clearing the list is what keeps units_result from running systemctl on a host without systemd.
  if (!booted_) wanted_.units.clear();
  launches_ = read_launch_records(run_dir);
}

// Creates an empty entry on first use. References to elements of an unordered_map survive
// rehashing, so the views handed out by command_line stay valid while other pids are added.
Host::Facts& Host::facts(pid_t pid) const { return facts_[pid]; }

std::string_view Host::command_line(pid_t pid) const {
  Facts& seen = facts(pid);
  if (!seen.command_line) seen.command_line = read_process_file(pid, "cmdline").value_or("");
  return *seen.command_line;
}

std::optional<unsigned long long> Host::start_ticks(pid_t pid) const {
  Facts& seen = facts(pid);
  // The outer optional says whether the file was read, the inner one whether it gave a value, so a
  // process that has ended is not looked up again.
  if (!seen.start_ticks) {
    const std::optional<std::string> stat = read_process_file(pid, "stat");
    seen.start_ticks = stat ? start_ticks_in_stat(*stat) : std::nullopt;
  }
  return *seen.start_ticks;
}

std::optional<uid_t> Host::owner(pid_t pid) const {
  Facts& seen = facts(pid);
  if (!seen.owner) {
    const std::optional<std::string> status = read_process_file(pid, "status");
    seen.owner = status ? uid_in_status(*status) : std::nullopt;
  }
  return *seen.owner;
}

long long Host::boot_time() const {
  if (!boot_time_) boot_time_ = read_boot_time();
  return *boot_time_;
}

std::optional<ProcessDetails> Host::details(pid_t pid) const {
  const std::optional<unsigned long long> ticks = start_ticks(pid);
  const std::optional<uid_t> uid = owner(pid);
  if (!ticks || !uid) return std::nullopt;
  // Ticks become whole seconds before the boot time is added: at 100 ticks a second, 12345 ticks
  // is 123 seconds after boot.
  return ProcessDetails{pid, *uid, user_name(*uid),
                        boot_time() + static_cast<long long>(*ticks / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)))};
}

std::string Host::name(pid_t pid) const {
  // Not kept, unlike the facts above: each call reads comm again.
  std::string name = read_process_file(pid, "comm").value_or("");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::string_view Host::control_groups(pid_t pid) const {
  Facts& seen = facts(pid);
  if (!seen.control_groups) seen.control_groups = read_process_file(pid, "cgroup").value_or("");
  return *seen.control_groups;
}

std::vector<pid_t> Host::running(const Argv& argv) const {
  if (argv.empty()) return {};
  // The index spares comparing every command line on each call. Its keys are views into the
  // strings kept in facts_, so those strings must not be changed once it is built.
  if (!by_last_argument_) {
    by_last_argument_.emplace();
    for (const pid_t pid : pids_) {
      const std::string_view line = command_line(pid);
      if (!line.empty()) by_last_argument_->emplace(last_argument(line), pid);
    }
  }
  const std::string wanted = joined(argv);
  std::vector<pid_t> found;
  const auto [first, last] = by_last_argument_->equal_range(argv.back());
  for (auto candidate = first; candidate != last; ++candidate) {
    const std::string_view line = command_line(candidate->second);
    // Compares the end of the line, closing NUL included. For argv "./srv", "x", the line "sh",
    // "./srv", "x" matches; one with "/opt/./srv" has the same ending but fails the next test, as
    // the byte before it is "/" and not NUL.
    if (line.size() < wanted.size() || line.substr(line.size() - wanted.size()) != wanted) continue;
    // The whole command line, or its end after a whole argument.
    if (line.size() > wanted.size() && line[line.size() - wanted.size() - 1] != '\0') continue;
    // The tool's own arguments may end with the same words, so its pid is left out. A pid without
    // start ticks has ended or is a zombie.
    if (candidate->second != getpid() && start_ticks(candidate->second)) found.push_back(candidate->second);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<pid_t> Host::in_control_group(std::string_view group) const {
  std::vector<pid_t> found;
  if (group.empty()) return found;
  for (const pid_t pid : pids_) {
    if (::in_control_group(control_groups(pid), group)) found.push_back(pid);
  }
  return found;
}

DescriptorSockets Host::descriptors(pid_t pid, size_t limit) const {
  Facts& seen = facts(pid);
  // Reads again only if the earlier read stopped short of the new limit. After an incomplete look
  // at 64, asking for 1000 reads anew and replaces the answer, while asking for 10 cuts the stored
  // one.
  if (!seen.descriptors || (!seen.descriptors->complete && seen.descriptors->looked_at < limit)) {
    seen.descriptors = read_descriptors(pid, limit);  // not read yet, or asked further than it was
  }
  return first_descriptors(*seen.descriptors, limit);
}

const ReadResult& Host::kernel_table(const std::string& path, size_t limit) const {
  // The path alone is the key, so `limit` counts only on the first call for a table.
  if (const auto found = tables_.find(path); found != tables_.end()) return found->second;
  return tables_.emplace(path, read_kernel_file(path, limit)).first->second;
}

std::optional<Launch> Host::launch(const std::string& name) const {
  const auto found = launches_.find(name);
  // A pid can be reused, so the start ticks must match the record as well; a process that has
  // ended has none and does not match.
  if (found == launches_.end() || start_ticks(found->second.pid) != found->second.start_ticks) return std::nullopt;
  return found->second;
}

bool Host::launched_as_other(pid_t pid, const std::string& name) const {
  return std::any_of(launches_.begin(), launches_.end(), [&](const auto& record) {
    // The pid is compared before the start ticks, so /proc is consulted only for a record that
    // could match.
    return record.first != name && record.second.pid == pid && start_ticks(pid) == record.second.start_ticks;
  });
}

const RunResult& Host::units_result() const {
  if (!shown_) {
    shown_ = wanted_.units.empty() ? UnitsShow{} : show_units(wanted_.units, wanted_.keys);
    if (shown_->result.status == 0) {
      // Ties each name to its position in the request, which unit then uses to index the answer;
      // both must keep the same order.
      for (size_t i = 0; i < wanted_.units.size(); ++i) unit_index_.emplace(wanted_.units[i], i);
    }
  }
  return shown_->result;
}

const UnitProperties* Host::unit(const std::string& unit) const {
  // This call must come first: it fills shown_ and unit_index_, which the lines below rely on. The
  // pointer returned is into shown_ and lives as long as the Host.
  if (units_result().status != 0) return nullptr;
  const auto found = unit_index_.find(unit);
  return found == unit_index_.end() ? nullptr : &shown_->units[found->second];
}
