#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "control/launches.hpp"
#include "control/processes.hpp"
#include "control/runner.hpp"
#include "control/systemd.hpp"
#include "files.hpp"
#include "paths.hpp"

// One command's look at the host, as a value that the command passes down
// to whatever reads it: the processes in /proc (their command lines,
// owners, start times, control groups and descriptors), the kernel's socket
// tables, root's launch records, and the properties of the systemd units
// the command needs. The list of processes and the launch records are taken
// when the Host is made; everything else is read when first asked for and
// kept, so that each file is read once however many servers and ports the
// command asks about, and every answer is of the host as it was then.
//
// What must look at the host as it is now (the wait for a stopped server,
// the test for a running copy once the name's lock is held) takes no Host
// and reads afresh (processes.hpp, launches.hpp). Nothing here prints.

// The units a command asks systemd about, all at once, and the properties
// it wants of each.
struct UnitsWanted {
  std::vector<std::string> units;
  std::vector<std::string> keys;
};

class Host {
 public:
  // Lists the processes now and reads the launch records in `run_dir`. The
  // units are asked about with one `systemctl show` (in batches that fit an
  // argument vector) when the first of them is looked up, so that a command
  // that turns out not to need them runs nothing.
  explicit Host(UnitsWanted units = {}, std::string run_dir = RUN_DIR);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The processes in /proc when the Host was made, by pid.
  const std::vector<pid_t>& processes() const { return pids_; }

  // A process's arguments as /proc/PID/cmdline holds them, each ended by a
  // NUL byte; empty when the process has ended, is a zombie or a kernel
  // thread. The bytes are the process's own choice: escape them before
  // showing them.
  std::string_view command_line(pid_t pid) const;
  // Its real user; nothing when it has ended.
  std::optional<uid_t> owner(pid_t pid) const;
  // When it started, in clock ticks since boot; nothing when it has ended
  // or is a zombie.
  std::optional<unsigned long long> start_ticks(pid_t pid) const;
  // Its owner and start time as status shows them; nothing when it has ended.
  std::optional<ProcessDetails> details(pid_t pid) const;
  // Its name as /proc/PID/comm gives it, raw, without the line feed; empty
  // when it has ended.
  std::string name(pid_t pid) const;
  // The text of /proc/PID/cgroup; empty when it has ended.
  std::string_view control_groups(pid_t pid) const;

  // The live processes whose command line is `argv`, byte for byte: the
  // whole command line, or its end after a whole argument (a script's
  // command line begins with its interpreter, a wrapper's with its own
  // words). By pid; never the tool itself.
  std::vector<pid_t> running(const Argv& argv) const;
  // The processes in the control group `group` or one under it
  // (in_control_group); none for an empty group.
  std::vector<pid_t> in_control_group(std::string_view group) const;

  // The sockets among the first `limit` descriptors of a process
  // (descriptor_sockets' answer). Each process's descriptors are read once,
  // as far as the largest limit asked for.
  DescriptorSockets descriptors(pid_t pid, size_t limit = SIZE_MAX) const;
  // A table the kernel keeps of the host, such as /proc/net/tcp, read whole
  // within `limit`, once.
  const ReadResult& kernel_table(const std::string& path, size_t limit) const;

  // The launch recorded under `name` while its process is the one launched
  // (live_launch's answer, from the records as they were read).
  std::optional<Launch> launch(const std::string& name) const;
  // Whether the process is one launched under a name other than `name`,
  // while it runs.
  bool launched_as_other(pid_t pid, const std::string& name) const;

  // Whether the host runs systemd (systemd_booted): where it does not,
  // systemd is never asked, and unit() has nothing.
  bool systemd_booted() const { return booted_; }

  // How asking systemd went: status 0 when it answered, or when nothing was
  // asked. Asks, if it has not yet.
  const RunResult& units_result() const;
  // A wanted unit's properties; nullptr when the unit was not wanted or
  // systemd could not answer.
  const UnitProperties* unit(const std::string& unit) const;

 private:
  // What has been read of one process, each file when first asked for.
  struct Facts {
    std::optional<std::string> command_line;  // empty when it can't be read
    std::optional<std::optional<unsigned long long>> start_ticks;
    std::optional<std::optional<uid_t>> owner;
    std::optional<std::string> control_groups;
    std::optional<SeenDescriptors> descriptors;
  };
  Facts& facts(pid_t pid) const;
  long long boot_time() const;

  std::vector<pid_t> pids_;
  bool booted_ = false;
  LaunchRecords launches_;
  UnitsWanted wanted_;
  mutable std::optional<UnitsShow> shown_;
  mutable std::unordered_map<std::string, size_t> unit_index_;
  mutable std::unordered_map<pid_t, Facts> facts_;
  mutable std::map<std::string, ReadResult> tables_;
  // The live processes by their last argument, made when first asked.
  mutable std::optional<std::unordered_multimap<std::string_view, pid_t>> by_last_argument_;
  mutable std::optional<long long> boot_time_;
};
