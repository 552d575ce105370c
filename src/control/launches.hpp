#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "control/processes.hpp"
#include "control/runner.hpp"
#include "files.hpp"

// Root's records of the direct servers it launched, so that a server is
// found again by its process and not only by its command line: after its
// name is registered again with other paths, the running server is still
// reached. A record counts only while its process is the one launched: the
// process ID is there, not a zombie, and its process started at the
// recorded time (a process that got the ID again started later).
//
// The records are one JSON file in a directory (RUN_DIR; tests pass their
// own): {"NAME": {"pid": N, "start_ticks": N, "argv": [...]}, ...}. As they
// decide which process root signals, they are believed only in a real
// directory (not a symbolic link) owned by root that no one else can write
// to, and only from a regular file owned by root that no one else can write
// to. Anything else counts as no records and is not written to. A file that
// is too large or can't be parsed counts as no records too, and the next
// change replaces it. Nothing here prints.

// One launched direct server.
struct Launch {
  pid_t pid = 0;
  unsigned long long start_ticks = 0;  // process_start_ticks(pid) when launched
  Argv argv;
};

// How taking the lock or changing the records went. Only root keeps
// records: for anyone else they are left alone (`not_root`), which is not a
// failure, as a user running direct servers of their own has no rights in
// RUN_DIR. `busy`: another process held the lock for as long as this run
// would wait.
struct RecordsResult {
  enum class Outcome { done, not_root, failed, busy };
  Outcome outcome = Outcome::done;
  std::string reason;  // why it failed, in one short line; empty otherwise
};

// A process that holds a lock, as /proc/locks names it (the process that
// took it), with its command line: the arguments joined by spaces, as the
// process gives them (escape them before showing them), or its name
// (/proc/PID/comm) when that line is too long. `pid` is 0 when the holder
// can't be told: it is in another PID namespace, or let go meanwhile.
struct LockHolder {
  pid_t pid = 0;
  std::string command;
};

// The holder of the flock lock on the file open as `fd` (that this process
// does not hold itself); nothing when no one holds one, and a holder whose
// PID is 0 when the kernel's table of locks can't be read.
std::optional<LockHolder> flock_holder(int fd);

// How long taking a lock that another process holds waits: after
// `patience`, `waiting` (when given) is called once with the holder, if it
// still holds the lock; after `bound`, the wait ends.
struct LockWait {
  std::chrono::milliseconds patience{0};
  std::chrono::milliseconds bound{0};
  std::function<void(const LockHolder& holder)> waiting;
};

// The lock of one registered name: held around "is it running? -> launch
// -> record" by start and restart, and around stop and unregistering by
// remove, so that runs at the same time neither launch one server twice nor
// remove a registration while its server is being launched; runs for other
// names go on meanwhile. Creates the directory (mode 0700, root's) and the
// lock file in it (0600) when missing, then waits for the lock as `wait`
// says. Never throws: result() says whether it is held, and why not; after
// a wait that ran out, holder() is the process that held it then. Changes
// of the records take a lock of their own for the moment they last, waited
// for as long.
class LaunchLock {
 public:
  LaunchLock(std::string dir, const std::string& name, const LockWait& wait);

  bool held() const { return result_.outcome == RecordsResult::Outcome::done; }
  const RecordsResult& result() const { return result_; }
  const std::optional<LockHolder>& holder() const { return holder_; }
  const std::string& dir() const { return dir_; }
  std::chrono::milliseconds bound() const { return bound_; }

 private:
  std::string dir_;
  std::chrono::milliseconds bound_;
  RecordsResult result_;
  std::optional<LockHolder> holder_;
  FileLock lock_;
};

// Records `launch` under `name` in the lock's directory, in place of the
// name's earlier record; the records of processes that are gone are dropped
// on the way, and so are temporary files that a change killed midway left
// beside them. When the lock is not held, its result, and nothing is
// written.
RecordsResult record_launch(const LaunchLock& lock, const std::string& name, const Launch& launch);

// Every record in `dir`, by name, whether its process still runs or not;
// none when the records can't be believed or read. Needs no lock: changes
// replace the file whole.
using LaunchRecords = std::map<std::string, Launch>;
LaunchRecords read_launch_records(const std::string& dir);

// Whether the process that `launch` records is the one launched: the
// process ID is there, not a zombie, and started at the recorded time.
bool is_live(const Launch& launch);

// The record of `name` in `dir` while its process is the one launched, as
// they are now; nothing otherwise, and nothing when the records can't be
// believed or read.
std::optional<Launch> live_launch(const std::string& dir, const std::string& name);
