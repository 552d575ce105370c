#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files.hpp"

// The host's processes as /proc shows them now, one file at a time: what a
// Host reads once for a whole command (control/host.hpp), and what has to
// look afresh (the wait for a stopped server); and the processes a stop
// holds by process descriptors, the only way zarv signals a process.

// The processes in /proc now, by pid.
std::vector<pid_t> list_processes();

// A file of /proc/PID as it is now (cmdline, stat, status, cgroup, comm),
// within the bound of what such a file holds; nothing when it can't be read
// (a process may end at any moment).
std::optional<std::string> read_process_file(pid_t pid, const char* name);

// When the process whose /proc/PID/stat text this is started, in clock
// ticks since boot (its field 22); nothing when it is a zombie or the text
// is no such file's. The command name in parentheses may hold anything.
std::optional<unsigned long long> start_ticks_in_stat(std::string_view stat);

// The real user in the text of /proc/PID/status (its Uid: line).
std::optional<uid_t> uid_in_status(std::string_view status);

// The system's boot time, seconds since the epoch, from /proc/stat.
long long read_boot_time();

// A user's name, or its number when it has no account.
std::string user_name(uid_t uid);

// The sockets that a process's descriptors refer to (socket:[INODE]), of
// its first `limit` descriptors in the order /proc/PID/fd lists them, and
// how many descriptors were looked at (all of them when it has fewer).
// Nothing when its descriptors can't be listed (it has ended, or they are
// another user's).
struct DescriptorSockets {
  std::vector<ino_t> inodes;
  size_t looked_at = 0;
  bool hidden = false;  // the process runs, but this caller may not list its descriptors
};

// What was seen of one process's descriptors: the sockets among them, each
// with its place in the listing, and how many were looked at; `complete`
// when that was all of them (or none could be listed).
struct SeenDescriptors {
  std::vector<std::pair<size_t, ino_t>> sockets;
  size_t looked_at = 0;
  bool complete = false;
  bool hidden = false;  // they could not be listed for want of rights (another user's, to a caller not root)
};
// Looks at the first `limit` descriptors of a process as they are now.
SeenDescriptors read_descriptors(pid_t pid, size_t limit);
// What `seen` shows of the first `limit` descriptors.
DescriptorSockets first_descriptors(const SeenDescriptors& seen, size_t limit);

// Whether the process is still there and not a zombie.
bool is_running(pid_t pid);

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

  // Sends SIGTERM to each held process, through its descriptor, so that no
  // process that got the ID of one that ended is ever signalled. A process
  // that ended meanwhile is no failure; the others that could not be
  // signalled come back with the errno, by pid.
  std::vector<std::pair<pid_t, int>> terminate() const;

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

// Whether a process's /proc/PID/cgroup text (lines ID:CONTROLLERS:PATH)
// puts it in the control group `group` (a path such as systemd's
// ControlGroup property gives) or in a group under it. Only that exact
// path counts: a group elsewhere whose path merely holds the same names
// (one that a user's own service manager made) does not.
bool in_control_group(std::string_view cgroup_file, std::string_view group);

// The system's unit of a control group that a process is in, from the text
// of its /proc/PID/cgroup file, whose name begins with `prefix` and ends
// with `suffix` (an instance of a template, say); empty when there is none.
// Groups below a user's own service manager (user@UID.service) are that
// user's, whatever their names, and never count.
std::string unit_in_cgroup_file(std::string_view groups, std::string_view prefix, std::string_view suffix);
