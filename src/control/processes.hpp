#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"

// The host's processes as /proc shows them: the running processes of a
// direct server, found by their command line, their owners, start times,
// control groups and the sockets they hold. Only reading: ending a process
// is pkill's job.

// One look at the host's processes, for a view that asks about many servers:
// while one is held, what the functions below read of /proc (the list of
// processes, each one's command line, owner, start time, control groups and
// descriptors, the kernel's socket tables, and the matches of each pattern)
// is read once, when first asked for, and every later question is answered
// from it. The answers are the same as
// without it, of the host as it was then, and agree with one another.
// Whatever changes processes looks afresh: it holds none. HeldProcesses
// always looks at a process as it is now. Looks may be nested; the inner one
// is used until it goes out of scope.
class HostSnapshot {
 public:
  HostSnapshot();
  ~HostSnapshot();
  HostSnapshot(const HostSnapshot&) = delete;
  HostSnapshot& operator=(const HostSnapshot&) = delete;

  struct Seen;

 private:
  std::unique_ptr<Seen> seen_;
  Seen* outer_;
};

// The processes in /proc, by pid.
std::vector<pid_t> host_processes();

// A process's name as /proc/PID/comm gives it: raw bytes, the trailing
// newline removed, empty when the process has ended. The name is the
// process's own choice: escape it before showing it.
std::string process_name(pid_t pid);

// The sockets that a process's descriptors refer to (socket:[INODE]), of
// its first `limit` descriptors in the order /proc/PID/fd lists them, and
// how many descriptors were looked at (all of them when it has fewer).
// Nothing when its descriptors can't be listed (it has ended, or they are
// another user's). A look reads a process's descriptors once, as far as the
// largest limit it was asked for; a smaller limit is answered from what it
// read.
struct DescriptorSockets {
  std::vector<ino_t> inodes;
  size_t looked_at = 0;
};
DescriptorSockets descriptor_sockets(pid_t pid, size_t limit = SIZE_MAX);

// A table the kernel keeps of the host, such as /proc/net/tcp, read whole
// within `limit` (read_kernel_file); once per look.
ReadResult read_host_table(const std::string& path, size_t limit);

// The processes whose command line, as pkill -f sees it, matches `pattern`
// (a POSIX extended regular expression, as pkill takes it): the arguments
// joined by spaces, each control character shown as '?'. Given the direct
// stop pattern, these are the processes that stop signals. Zombies and the
// tool itself are left out.
std::vector<pid_t> find_processes(const std::string& pattern);

// Whether the process is still there and not a zombie.
bool is_running(pid_t pid);

// find_processes, keeping only the processes that can be the server of a
// registration that runs `executable`: those of root and of the user running
// the tool; and, for a tool not run by root, of the executable's owner
// (symbolic links followed, a bare name looked up in PATH), who may have
// started it. Anyone can start a process whose command line looks like a
// registered server's; such a look-alike of another user is not taken for
// the server. Root knows the servers it started as other users from its
// launch records, not from their command lines.
std::vector<pid_t> find_server_processes(const std::string& pattern, const std::string& executable);

// Processes held by process file descriptors, each of which names one
// process for as long as it is open: a process that gets the ID of one
// that ended is never taken for it. Closed when it goes out of scope.
class HeldProcesses {
 public:
  HeldProcesses() = default;
  // Holds each of `pids` that is still there.
  explicit HeldProcesses(const std::vector<pid_t>& pids);
  ~HeldProcesses();
  HeldProcesses(const HeldProcesses&) = delete;
  HeldProcesses& operator=(const HeldProcesses&) = delete;

  // Holds the process `pid` when it is there and, with `start_ticks` given,
  // started then (process_start_ticks): true when it is held now.
  bool hold(pid_t pid, std::optional<unsigned long long> start_ticks = std::nullopt);
  bool holds(pid_t pid) const;

  // The held processes that are still running once they have had `timeout`
  // to end (at once when none is running). Not learning it is an unhandled
  // failure.
  std::vector<pid_t> still_running_after(std::chrono::milliseconds timeout) const;

 private:
  std::vector<std::pair<pid_t, int>> held_;
};

// When the process started, in clock ticks since boot (field 22 of
// /proc/PID/stat); nothing when it is gone or a zombie. A process ID is
// reused once its process has ended, so the ID together with this time
// names one process for as long as the system runs.
std::optional<unsigned long long> process_start_ticks(pid_t pid);

// What status shows of a process: its owner and when it started.
struct ProcessDetails {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string user;        // the owner's name, or its number when it has none
  long long start_time = 0;  // seconds since the epoch
};

// Nothing when the process has ended meanwhile.
std::optional<ProcessDetails> process_details(pid_t pid);

// Whether a process's /proc/PID/cgroup text (lines ID:CONTROLLERS:PATH)
// puts it in the control group `group` (a path such as systemd's
// ControlGroup property gives) or in a group under it. Only that exact
// path counts: a group elsewhere whose path merely holds the same names
// (one that a user's own service manager made) does not.
bool in_control_group(std::string_view cgroup_file, std::string_view group);

// The processes in the control group `group` or under it (in_control_group);
// none for an empty group (a unit that does not run has none).
std::vector<pid_t> find_control_group_processes(const std::string& group);

// The system's unit of a control group that the process is in and whose
// name begins with `prefix` and ends with `suffix` (an instance of a
// template, say), from /proc/PID/cgroup; empty when there is none or the
// process has ended. Groups below a user's own service manager
// (user@UID.service) are that user's, whatever their names, and never count.
std::string unit_of_process(pid_t pid, const std::string& prefix, const std::string& suffix);
// The same from the text of a /proc/PID/cgroup file.
std::string unit_in_cgroup_file(std::string_view groups, std::string_view prefix, std::string_view suffix);
