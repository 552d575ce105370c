#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "control/runner.hpp"

// The running processes of a direct server, found in /proc by their command
// line. Only reading: ending a process is pkill's job.

// The processes whose argument vector is `command`, or ends with it after an
// interpreter (a script started as `command` runs as `INTERPRETER [ARG]
// command...`); zombies are left out. These are the processes that the
// direct stop pattern matches.
std::vector<pid_t> find_processes(const Argv& command);

// Whether the process is still there and not a zombie.
bool is_running(pid_t pid);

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
