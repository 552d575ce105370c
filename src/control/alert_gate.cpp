/*
 * Decides whether an alert for a name may go now, by the stamp of the last one that went. The
 * stamp is read, compared and rewritten under one file lock, so concurrent callers for a name take
 * turns and the later one sees the earlier one's stamp. Renewal happens before the answer is
 * returned, so the interval runs whether or not the alert is then delivered.
 */
#include "control/alert_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "control/root_directory.hpp"
#include "files.hpp"

namespace {

constexpr const char* STAMP_PREFIX = "alert-";
constexpr const char* STAMP_SUFFIX = ".stamp";
constexpr mode_t DIRECTORY_MODE = 0700;
// More than this is no stamp the tool wrote.
constexpr size_t MAX_STAMP_SIZE = 64;

long long seconds_of(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now.tv_sec;
}

// "BOOTTIME REALTIME": the seconds since boot when the alert went (the
// interval is counted on this clock, which no clock change moves), and
// since the epoch (for the message).
struct Stamp {
  long long boot = 0;
  long long real = 0;
};

// Takes "120 1700000000" with or without a line feed after it. Text of another form gives nothing,
// and the caller then treats the name as having no stamp.
std::optional<Stamp> parse_stamp(std::string_view text) {
  Stamp stamp;
  const char* end = text.data() + text.size();
  auto [middle, error] = std::from_chars(text.data(), end, stamp.boot);
  if (error != std::errc() || middle == end || *middle != ' ') return std::nullopt;
  auto [last, error2] = std::from_chars(middle + 1, end, stamp.real);
  if (error2 != std::errc() || (last != end && *last != '\n')) return std::nullopt;
  return stamp;
}

AlertGate unknown(std::string reason) { return {AlertGate::Outcome::unknown, std::nullopt, std::move(reason)}; }

}  // namespace

AlertGate pass_alert_gate(const std::string& dir, const std::string& name, std::chrono::seconds interval) {
  // An existing directory is fine here; the mode applies to a new one only, and
  // open_root_directory() judges what is there.
  if (mkdir(dir.c_str(), DIRECTORY_MODE) != 0 && errno != EEXIST)
    return unknown("cannot create directory " + dir + ": " + std::strerror(errno));
  std::string reason;
  const FileDescriptor directory{open_root_directory(dir, reason)};
  if (directory.fd < 0) return unknown(reason);
  const std::string file = name_file(STAMP_PREFIX, name, STAMP_SUFFIX);
  const FileDescriptor stamp_file{open_root_file(directory.fd, dir, file, reason)};
  if (stamp_file.fd < 0) return unknown(reason);
  const std::string path = dir + "/" + file;
  // The lock is on the open file, which this copy shares.
  const int copy = fcntl(stamp_file.fd, F_DUPFD_CLOEXEC, 0);
  const FileLock lock(copy, copy < 0 ? errno : 0);
  if (!lock.held()) return unknown("cannot lock " + path + ": " + std::strerror(lock.error()));

  const ReadResult read = read_open_file(stamp_file.fd, MAX_STAMP_SIZE);
  if (read.outcome == ReadOutcome::error) return unknown("cannot read " + path + ": " + std::strerror(read.error));
  // Read after the lock is held. A time taken before waiting could be older than the stamp another
  // process just wrote, and the test below would then let both alerts go.
  const long long boot_now = seconds_of(CLOCK_BOOTTIME);
  if (read.outcome == ReadOutcome::content) {
    if (const std::optional<Stamp> last = parse_stamp(read.content);
        last && last->boot <= boot_now && boot_now - last->boot < interval.count()) {
      return {AlertGate::Outcome::recent, last->real, ""};
    }
  }
  const std::string text = std::to_string(boot_now) + " " + std::to_string(seconds_of(CLOCK_REALTIME)) + "\n";
  // Emptied first, so that no tail of a longer old stamp stays behind the new text. The explicit
  // offset 0 makes the write independent of where reading left the file position.
  if (ftruncate(stamp_file.fd, 0) != 0 || pwrite(stamp_file.fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return unknown("cannot write " + path + ": " + std::strerror(errno));
  return {};
}
