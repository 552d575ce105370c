#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>


// The running processes of a direct server, found in /proc by their command
// line. Only reading: ending a process is pkill's job.

// The processes whose command line, as pkill -f sees it, matches `pattern`
// (a POSIX extended regular expression, as pkill takes it): the arguments
// joined by spaces, each control character shown as '?'. Given the direct
// stop pattern, these are the processes that stop signals. Zombies and the
// tool itself are left out.
std::vector<pid_t> find_processes(const std::string& pattern);

// Whether the process is still there and not a zombie.
bool is_running(pid_t pid);

// find_processes, keeping only the processes that can be the server of a
// registration that runs `executable`: those of root, of the user running
// the tool, and of the executable's owner (symbolic links followed, a bare
// name looked up in PATH). Anyone can start a process whose command line
// looks like a registered server's; such a look-alike of another user is
// not taken for the server.
std::vector<pid_t> find_server_processes(const std::string& pattern, const std::string& executable);

// The processes of `pids` that are still running once they have had
// `timeout` to end (at once when none is running).
std::vector<pid_t> still_running_after(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout);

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

// The processes in a systemd unit's control group: those whose
// /proc/PID/cgroup names a group that is `unit` or lies under it.
std::vector<pid_t> find_unit_processes(const std::string& unit);

// The systemd unit of a control group that the process is in and whose name
// begins with `prefix` and ends with `suffix` (an instance of a template, say),
// from /proc/PID/cgroup; empty when there is none or the process has ended.
std::string unit_of_process(pid_t pid, const std::string& prefix, const std::string& suffix);
