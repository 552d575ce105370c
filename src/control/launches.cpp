#include "control/launches.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>
#include <variant>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "control/root_directory.hpp"
#include "failure.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "utf8.hpp"

namespace json = boost::json;

namespace {

// More than this is no file the tool wrote: a few records of live processes.
constexpr size_t MAX_RECORDS_SIZE = 1 << 20;
constexpr mode_t FILE_MODE = 0600;
constexpr std::string_view PID_KEY = "pid";
constexpr std::string_view START_TICKS_KEY = "start_ticks";
constexpr std::string_view ARGV_KEY = "argv";
// The kernel's table of locks, and more than it holds on any host.
constexpr const char* PROC_LOCKS = "/proc/locks";
constexpr size_t MAX_PROC_LOCKS = 16 << 20;
// More than this of a holder's command line is shown by its name instead.
constexpr size_t MAX_HOLDER_COMMAND = 4096;

using Outcome = RecordsResult::Outcome;

RecordsResult failed(std::string reason) { return {Outcome::failed, std::move(reason)}; }

std::string describe(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// A file's name in the directory: the one it has in RUN_DIR.
std::string name_in_directory(const std::string& fixed_path) { return fixed_path.substr(RUN_DIR.size() + 1); }
std::string records_path(const std::string& dir) { return dir + "/" + name_in_directory(LAUNCHES_FILE); }

// The records in the directory open as `dir_fd`: empty when there is no
// file, or one that is too large or no JSON object. The reason instead when
// the file is there but is not to be believed or can't be read: then it
// must not be replaced either.
std::variant<json::object, std::string> read_records(int dir_fd, const std::string& dir) {
  const std::string path = records_path(dir);
  // Not blocking, should a FIFO be there.
  const FileDescriptor file{openat(dir_fd, name_in_directory(LAUNCHES_FILE).c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return json::object();
    return errno == ELOOP ? path + ": a symbolic link" : describe("cannot open", path, errno);
  }
  if (std::optional<std::string> distrust = distrust_root_file(file.fd, path)) return *distrust;
  // One larger than the tool writes counts as no records.
  const ReadResult read = read_open_file(file.fd, MAX_RECORDS_SIZE);
  if (read.outcome == ReadOutcome::error) return describe("cannot read", path, read.error);
  if (read.outcome != ReadOutcome::content) return json::object();
  json::error_code error;
  json::value parsed = json::parse(read.content, error);
  if (error || !parsed.is_object()) return json::object();
  return std::move(parsed.get_object());
}

// A record as a Launch; nothing when it is not one the tool writes.
std::optional<Launch> as_launch(const json::value& value) {
  const json::object* record = value.if_object();
  if (!record) return std::nullopt;
  const json::value* pid = record->if_contains(PID_KEY);
  const json::value* ticks = record->if_contains(START_TICKS_KEY);
  const json::value* argv = record->if_contains(ARGV_KEY);
  if (!pid || !ticks || !argv || !argv->is_array()) return std::nullopt;
  if (!pid->is_int64() || pid->get_int64() <= 0 || pid->get_int64() > std::numeric_limits<pid_t>::max())
    return std::nullopt;
  Launch launch;
  launch.pid = static_cast<pid_t>(pid->get_int64());
  if (ticks->is_uint64())
    launch.start_ticks = ticks->get_uint64();
  else if (ticks->is_int64() && ticks->get_int64() >= 0)
    launch.start_ticks = static_cast<unsigned long long>(ticks->get_int64());
  else
    return std::nullopt;
  for (const json::value& arg : argv->get_array()) {
    if (!arg.is_string()) return std::nullopt;
    launch.argv.emplace_back(arg.get_string());
  }
  return launch;
}

json::object as_record(const Launch& launch) {
  json::array argv;
  for (const std::string& arg : launch.argv) argv.emplace_back(arg);
  json::object record;
  record[PID_KEY] = launch.pid;
  record[START_TICKS_KEY] = launch.start_ticks;
  record[ARGV_KEY] = std::move(argv);
  return record;
}

// The command line of a process, its arguments joined by spaces; its name
// when the line is longer than MAX_HOLDER_COMMAND or empty (a kernel
// thread); empty when it has ended.
std::string holder_command(pid_t pid) {
  const ReadResult read = read_kernel_file("/proc/" + std::to_string(pid) + "/cmdline", MAX_HOLDER_COMMAND);
  if (read.outcome != ReadOutcome::content || read.content.empty()) {
    std::string name = read_process_file(pid, "comm").value_or("");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  std::string command = read.content;
  while (!command.empty() && command.back() == '\0') command.pop_back();
  for (char& c : command) {
    if (c == '\0') c = ' ';
  }
  return command;
}

// Reads the records, keeps those of live processes, applies `change` and
// writes them back whole; only while the name's lock is held, and under the
// records' own lock.
RecordsResult change_records(const LaunchLock& lock, const std::function<void(json::object&)>& change) {
  if (!lock.held()) return lock.result();
  const std::string& dir = lock.dir();
  RecordsResult locked;
  // Held for a moment by each change: waited for as long as the name's lock.
  const LockWait wait{.patience = {}, .bound = lock.bound(), .waiting = {}};
  std::optional<LockHolder> holder;
  const FileLock records_lock = take_root_lock(dir, name_in_directory(LAUNCHES_LOCK), wait, locked, holder);
  if (!records_lock.held()) return locked;
  // Every change happens under this lock, so a temporary file beside the
  // records now is one that a killed change left behind.
  remove_stale_temporaries(records_path(dir));
  std::string reason;
  const FileDescriptor directory{open_root_directory(dir, reason)};
  if (directory.fd < 0) return failed(reason);
  auto read = read_records(directory.fd, dir);
  if (std::string* distrust = std::get_if<std::string>(&read)) return failed(*distrust);

  json::object records;
  for (const json::key_value_pair& member : std::get<json::object>(read)) {
    const std::optional<Launch> launch = as_launch(member.value());
    if (launch && is_live(*launch)) records[member.key()] = member.value();
  }
  change(records);
  const std::string content = json::serialize(records);
  const std::string path = records_path(dir);
  if (content.size() > MAX_RECORDS_SIZE) return failed(path + ": too many records");

  // A new file is root's alone from the start; the replacement keeps its mode.
  const int created = openat(directory.fd, name_in_directory(LAUNCHES_FILE).c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
  if (created < 0 && errno != EEXIST) return failed(describe("cannot create", path, errno));
  if (created >= 0 && close(created) != 0) return failed(describe("cannot create", path, errno));
  try {
    write_file_atomically(path, content);
  } catch (const Failure& failure) {
    return failed(failure.what());
  }
  return {};
}

}  // namespace

std::optional<LockHolder> flock_holder(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::nullopt;
  const ReadResult read = read_kernel_file(PROC_LOCKS, MAX_PROC_LOCKS);
  if (read.outcome != ReadOutcome::content) return LockHolder{};  // held, by whom is not known
  // Each line: "N: FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE START END",
  // the device numbers in hexadecimal; a process waiting for a lock has a
  // line of its own whose second word is "->".
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::istringstream lines(read.content);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string number, type, advisory, access, pid, file;
    words >> number >> type >> advisory >> access >> pid >> file;
    if (type != "FLOCK" || file != device) continue;
    LockHolder holder;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), holder.pid);
    if (error != std::errc() || end != pid.data() + pid.size()) continue;
    if (holder.pid > 0) holder.command = holder_command(holder.pid);
    if (holder.command.empty()) holder.pid = 0;  // ended meanwhile: the PID names nothing now
    return holder;
  }
  return std::nullopt;
}

LaunchLock::LaunchLock(std::string dir, const std::string& name, const LockWait& wait)
    : dir_(std::move(dir)), bound_(wait.bound) {
  if (geteuid() != 0) {
    result_.outcome = Outcome::not_root;
    return;
  }
  lock_ = take_root_lock(dir_, name_file(NAME_LOCK_PREFIX, name, NAME_LOCK_SUFFIX), wait, result_, holder_);
}

RecordsResult record_launch(const LaunchLock& lock, const std::string& name, const Launch& launch) {
  if (!lock.held()) return lock.result();
  if (launch.pid <= 0) return failed("no process to record for " + name);
  // The file stays JSON that any reader accepts.
  bool utf8 = is_valid_utf8(name);
  for (const std::string& arg : launch.argv) utf8 = utf8 && is_valid_utf8(arg);
  if (!utf8) return failed("the command line of " + name + " is not UTF-8 and can't be recorded");
  return change_records(lock, [&](json::object& records) { records[name] = as_record(launch); });
}

bool is_live(const Launch& launch) {
  const std::optional<unsigned long long> ticks = process_start_ticks(launch.pid);
  return ticks && *ticks == launch.start_ticks;
}

LaunchRecords read_launch_records(const std::string& dir) {
  LaunchRecords launches;
  std::string reason;
  const FileDescriptor directory{open_root_directory(dir, reason)};
  if (directory.fd < 0) return launches;
  auto read = read_records(directory.fd, dir);
  const json::object* records = std::get_if<json::object>(&read);
  if (!records) return launches;
  for (const json::key_value_pair& member : *records) {
    if (std::optional<Launch> launch = as_launch(member.value())) launches.emplace(member.key(), std::move(*launch));
  }
  return launches;
}

std::optional<Launch> live_launch(const std::string& dir, const std::string& name) {
  LaunchRecords records = read_launch_records(dir);
  const auto found = records.find(name);
  if (found == records.end() || !is_live(found->second)) return std::nullopt;
  return std::move(found->second);
}
