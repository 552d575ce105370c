/*
 * These tests record launches in a root-owned directory, look them up again, and check which
 * records are believed, dropped or refused. A record goes in under a LaunchLock through
 * record_launch and comes back through live_launch, which takes the directory and a name but no
 * lock. The running test program itself serves as the launched process, and forked children stand
 * in for ended processes, unprivileged users and rival lock holders. Pipes put the children's
 * steps in order: closing a write end is the signal to go on, so stray copies of that end must be
 * closed in each process that inherits them.
 */
#include "control/launches.hpp"
#include "control/processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "children.hpp"
#include "paths.hpp"

namespace {

constexpr uid_t NOBODY = 65534;

// A file that can't be opened gives an empty string, not a failure. Reading up to the end rather
// than by size also suits /proc files, whose reported size is 0.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates the file in place, so an existing file keeps its owner, mode and inode and only its
// content changes. A failed ASSERT here leaves this helper, not the test that called it.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.flush()) << path;
}

// Follows links, and gives -1 when stat fails, which equals no mode the tests expect.
mode_t permissions(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// The process is real and running but the command line is made up, so a lookup can succeed only if
// it doesn't compare the two. The default arguments hold a space, non-ASCII text and a newline,
// which must survive being written and read back.
Launch own_launch(Argv argv = {"/srv/acServer", "-c", "/srv/a b/サーバー.ini", "-e", "/srv/e\n.ini"}) {
  return {getpid(), process_start_ticks(getpid()).value_or(0), std::move(argv)};
}

// The ASSERT guards the dereferences below it: on an empty result the helper returns, and the
// calling test goes on with its failure noted.
void expect_same(const std::optional<Launch>& found, const Launch& launch) {
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->pid, launch.pid);
  EXPECT_EQ(found->start_ticks, launch.start_ticks);
  EXPECT_EQ(found->argv, launch.argv);
}

using Outcome = RecordsResult::Outcome;

// Longer than any test holds a lock, and nothing said meanwhile.
const LockWait WAIT{.patience = std::chrono::seconds(60), .bound = std::chrono::seconds(60), .waiting = {}};

// The records in a directory of their own under a fresh temporary
// directory, which the lock creates.
class LaunchRecords : public ::testing::Test {
 protected:
  // TearDown runs even after a skip or a failed ASSERT here, so root_ stays empty until the
  // directory exists.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the records are root's";
    char pattern[] = "/tmp/zarv-launches-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ + "/run";
    // LAUNCHES_FILE begins with RUN_DIR; cutting that prefix leaves the slash and the file name,
    // which are put behind the test's own directory.
    file_ = dir_ + LAUNCHES_FILE.substr(RUN_DIR.size());
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // The lock is on the name "a" whatever name is recorded, and it is let go on return, so lookups
  // that follow run with no lock held. A lock that wasn't obtained shows up in the returned
  // outcome.
  RecordsResult record(const std::string& name, const Launch& launch) {
    const LaunchLock lock(dir_, "a", WAIT);
    return record_launch(lock, name, launch);
  }

  std::string root_;
  std::string dir_;
  std::string file_;
};

TEST_F(LaunchRecords, FindsTheRecordWhileItsProcessRuns) {
  const Launch launch = own_launch();
  // Zero is own_launch's fallback when the start time can't be read; the checks below would then
  // prove little.
  ASSERT_NE(launch.start_ticks, 0u);
  const RecordsResult result = record("a", launch);
  ASSERT_EQ(result.outcome, Outcome::done) << result.reason;
  expect_same(live_launch(dir_, "a"), launch);
  EXPECT_FALSE(live_launch(dir_, "b").has_value());
  // Root's alone.
  EXPECT_EQ(permissions(dir_), 0700u);
  EXPECT_EQ(permissions(file_), 0600u);
  EXPECT_EQ(permissions(dir_ + LAUNCHES_LOCK.substr(RUN_DIR.size())), 0600u);
}

TEST_F(LaunchRecords, IgnoresARecordWhoseProcessIsNotTheOneLaunched) {
  const struct {
    const char* what;
    // The record to make, and what to do once it is checked.
    std::function<Launch(std::function<void()>& after)> launch;
  } cases[] = {
      {"the ID taken again by a later process",
       [](std::function<void()>&) {
         Launch launch = own_launch();
         // The ID belongs to a running process, but one that started at another tick, which is how
         // a reused ID looks.
         launch.start_ticks -= 1;
         return launch;
       }},
      {"an ended, reaped process",
       [](std::function<void()>&) {
         Pipe go;
         const pid_t child = fork_waiting_child(go);
         // The start ticks are read while the child still waits on the pipe; once it is reaped
         // there is no process left to ask.
         const Launch launch{child, process_start_ticks(child).value_or(0), {"/srv/acServer"}};
         go.close_write();
         reap(child);
         return launch;
       }},
      {"a zombie",
       [](std::function<void()>& after) {
         Pipe go;
         const pid_t child = fork_waiting_child(go);
         const Launch launch{child, process_start_ticks(child).value_or(0), {"/srv/acServer"}};
         go.close_write();
         wait_for_zombie(child);
         // Reaping waits until the lookup has been checked, since it would turn the zombie into
         // the case above.
         after = [child] { reap(child); };
         return launch;
       }},
  };
  for (const auto& c : cases) {
    std::function<void()> after = [] {};
    const Launch launch = c.launch(after);
    EXPECT_NE(launch.start_ticks, 0u) << c.what;
    // Recording a process that has already ended still succeeds; it is the lookup that must come
    // back empty.
    EXPECT_EQ(record("a", launch).outcome, Outcome::done) << c.what;
    EXPECT_FALSE(live_launch(dir_, "a").has_value()) << c.what;
    after();
  }
}

// All three launches share this process's ID and start ticks, so only their arguments show which
// record was found.
TEST_F(LaunchRecords, KeepsNamesApart) {
  const Launch a = own_launch({"/srv/acServer", "-c", "a.ini"});
  const Launch b = own_launch({"/srv/acServer", "-c", "b.ini"});
  const Launch a2 = own_launch({"/opt/acServer", "-c", "a2.ini"});
  ASSERT_EQ(record("a", a).outcome, Outcome::done);
  ASSERT_EQ(record("b", b).outcome, Outcome::done);
  expect_same(live_launch(dir_, "a"), a);
  expect_same(live_launch(dir_, "b"), b);

  ASSERT_EQ(record("a", a2).outcome, Outcome::done);  // the name's new launch replaces the old
  expect_same(live_launch(dir_, "a"), a2);
  expect_same(live_launch(dir_, "b"), b);
}

TEST_F(LaunchRecords, ChangesDropTheRecordsOfEndedProcesses) {
  Pipe go;
  const pid_t child = fork_waiting_child(go);
  ASSERT_EQ(record("ended", {child, process_start_ticks(child).value_or(0), {"/srv/acServer"}}).outcome, Outcome::done);
  go.close_write();
  reap(child);
  ASSERT_EQ(record("running", own_launch()).outcome, Outcome::done);
  // Reads the file itself, because live_launch would hide an ended process's record even if it
  // were still stored.
  const boost::json::value records = boost::json::parse(read_text(file_));
  EXPECT_FALSE(records.as_object().contains("ended")) << read_text(file_);
  EXPECT_TRUE(records.as_object().contains("running"));
}

TEST_F(LaunchRecords, ACorruptFileCountsAsNoRecordsAndIsReplaced) {
  const Launch launch = own_launch();
  // This record names the running test process, so if a damaged file around it were accepted, the
  // lookup would find it and the test would fail.
  const std::string ok_record = "{\"pid\": " + std::to_string(launch.pid) +
                                ", \"start_ticks\": " + std::to_string(launch.start_ticks) + ", \"argv\": [\"x\"]}";
  // The last entries are well-formed JSON with one wrong member each: a pid in a string, negative
  // ticks, a number in argv, and a pid of 2^32 + 1, which would become 1 if cut to 32 bits.
  const std::string contents[] = {
      "",
      "{\"a\": " + ok_record,                                    // cut short
      "[" + ok_record + "]",                                     // not an object
      "{\"a\": " + ok_record + "} trailing",
      "{\"a\": \"\xff\", \"b\": " + ok_record + "}",            // not UTF-8
      std::string(100, '[') + std::string(100, ']'),             // deep
      "{\"a\": " + ok_record + "}" + std::string(1 << 20, ' '),  // valid, but larger than any file written
      "{\"a\": {\"pid\": \"" + std::to_string(launch.pid) + "\", \"start_ticks\": " +
          std::to_string(launch.start_ticks) + ", \"argv\": []}}",
      "{\"a\": {\"pid\": " + std::to_string(launch.pid) + ", \"start_ticks\": -1, \"argv\": []}}",
      "{\"a\": {\"pid\": " + std::to_string(launch.pid) + ", \"start_ticks\": " + std::to_string(launch.start_ticks) +
          ", \"argv\": [1]}}",
      "{\"a\": {\"pid\": 4294967297, \"start_ticks\": " + std::to_string(launch.start_ticks) + ", \"argv\": []}}",
  };
  // Creates the directory and file with the right owner and modes, so that each case below is
  // wrong in its content alone.
  ASSERT_EQ(record("a", launch).outcome, Outcome::done);
  for (const std::string& content : contents) {
    // Keeps the megabyte of spaces out of the failure messages.
    const std::string shown = content.substr(0, 120);
    write_text(file_, content);
    EXPECT_FALSE(live_launch(dir_, "a").has_value()) << shown;
    const RecordsResult result = record("b", launch);
    EXPECT_EQ(result.outcome, Outcome::done) << shown << ": " << result.reason;
    expect_same(live_launch(dir_, "b"), launch);
  }
}

TEST_F(LaunchRecords, BelievesAndChangesOnlyWhatRootAloneCanChange) {
  const struct {
    const char* what;
    std::function<void(const std::string& dir, const std::string& file)> make_untrusted;
    bool lock_held;  // whether the directory itself is still believed
  } cases[] = {
      {"directory writable by all", [](auto& dir, auto&) { chmod(dir.c_str(), 0777); }, false},
      {"directory writable by its group", [](auto& dir, auto&) { chmod(dir.c_str(), 0770); }, false},
      {"directory of another user", [](auto& dir, auto&) { (void)!chown(dir.c_str(), NOBODY, NOBODY); }, false},
      {"directory a link to a trusted one",
       [](auto& dir, auto&) {
         // The real directory keeps its owner and mode, so the link is the only thing wrong.
         rename(dir.c_str(), (dir + ".real").c_str());
         (void)!symlink((dir + ".real").c_str(), dir.c_str());
       },
       false},
      {"file of another user", [](auto&, auto& file) { (void)!chown(file.c_str(), NOBODY, NOBODY); }, true},
      {"file writable by all", [](auto&, auto& file) { chmod(file.c_str(), 0666); }, true},
      {"file a link to a trusted file",
       [](auto& dir, auto& file) {
         rename(file.c_str(), (dir + "/elsewhere").c_str());
         (void)!symlink((dir + "/elsewhere").c_str(), file.c_str());
       },
       true},
      {"file a FIFO",
       [](auto&, auto& file) {
         // Opening a FIFO to read normally blocks until a writer comes, so a reader that opened it
         // carelessly would hang here.
         unlink(file.c_str());
         mkfifo(file.c_str(), 0600);
       },
       true},
      {"file a directory",
       [](auto&, auto& file) {
         unlink(file.c_str());
         mkdir(file.c_str(), 0700);
       },
       true},
  };
  const Launch launch = own_launch();
  for (const auto& c : cases) {
    // remove_all deletes a link without following it, so the directory moved aside by the link
    // case needs its own removal.
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(dir_ + ".real");
    ASSERT_EQ(record("a", launch).outcome, Outcome::done) << c.what;
    c.make_untrusted(dir_, file_);
    struct stat before;
    // lstat looks at the file's own entry, so a link put in its place is compared as a link, not
    // as its target.
    ASSERT_EQ(lstat(file_.c_str(), &before), 0) << c.what;
    // What the file or the link leads to holds; a FIFO or directory is not read.
    const bool has_content = S_ISREG(before.st_mode) || S_ISLNK(before.st_mode);
    const std::string content = has_content ? read_text(file_) : "";

    EXPECT_FALSE(live_launch(dir_, "a").has_value()) << c.what;
    {
      const LaunchLock lock(dir_, "a", WAIT);
      EXPECT_EQ(lock.held(), c.lock_held) << c.what;
      // Where the directory isn't believed, the lock was never held; in the other cases it is held
      // and the file itself is refused. Both must end as failed, with a reason.
      const RecordsResult result = record_launch(lock, "b", launch);
      EXPECT_EQ(result.outcome, Outcome::failed) << c.what;
      EXPECT_FALSE(result.reason.empty()) << c.what;
    }
    struct stat after;
    ASSERT_EQ(lstat(file_.c_str(), &after), 0) << c.what;
    // The same inode shows that no new file was moved into place, and the same content that
    // nothing was written through it.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    if (has_content) {
      EXPECT_EQ(read_text(file_), content) << c.what;
    }
  }
}

TEST_F(LaunchRecords, OthersThanRootReadButNeverWrite) {
  const Launch launch = own_launch();
  ASSERT_EQ(record("a", launch).outcome, Outcome::done);
  // Readable by others, still changed by root alone.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
  const std::string content = read_text(file_);

  const pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (setegid(NOBODY) != 0 || seteuid(NOBODY) != 0) _exit(100);
    int failures = 0;
    const LaunchLock lock(dir_, "a", WAIT);
    if (lock.result().outcome != Outcome::not_root) failures |= 1;
    if (record_launch(lock, "b", launch).outcome != Outcome::not_root) failures |= 2;
    const std::optional<Launch> found = live_launch(dir_, "a");
    if (!found || found->pid != launch.pid || found->argv != launch.argv) failures |= 8;
    // A failed EXPECT in the child would not reach the parent, so the exit status carries the
    // results as bits: 9 would mean that the lock and the read both went wrong. _exit also keeps
    // the child from running TearDown on the shared directory.
    _exit(failures);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: lock, 2: record, 8: read, 100: no user change";
  EXPECT_EQ(read_text(file_), content);
}

TEST_F(LaunchRecords, OneLockHolderAtATimeForEachName) {
  Pipe events;   // what the children did, one character each
  Pipe release;  // closed when the first child may let go
  const pid_t first = fork();
  if (first == 0) {
    // The child's own copy of the write end would keep its receive below from ever seeing the pipe
    // closed.
    release.close_write();
    {
      const LaunchLock lock(dir_, "a", WAIT);
      events.send(lock.held() ? 'A' : 'x');
      release.receive();
      // Sent before the lock's scope ends, so it must come ahead of the next holder's 'B'.
      events.send('a');  // still holding it
    }
    _exit(0);
  }
  ASSERT_GT(first, 0);
  release.close_read();
  ASSERT_EQ(events.receive(), 'A');

  // Another name's lock is not this one: it is taken at once.
  const pid_t other = fork();
  if (other == 0) {
    // An open copy here would keep the first child waiting after the parent closes its own.
    release.close_write();
    const LaunchLock lock(dir_, "b", WAIT);
    events.send(lock.held() ? 'C' : 'x');
    _exit(0);
  }
  ASSERT_GT(other, 0);
  EXPECT_EQ(events.receive(), 'C');
  reap(other);

  // The second child waits, and says so naming the first as the holder,
  // before it gets the lock.
  const pid_t second = fork();
  if (second == 0) {
    release.close_write();
    // With no patience the callback is due as soon as the lock is found taken, while the long
    // bound leaves time for the first child to let go.
    const LockWait wait{.patience = std::chrono::milliseconds(0), .bound = std::chrono::seconds(60),
                        .waiting = [&](const LockHolder& holder) { events.send(holder.pid == first ? 'W' : 'w'); }};
    const LaunchLock lock(dir_, "a", wait);
    events.send(lock.held() ? 'B' : 'x');
    _exit(0);
  }
  ASSERT_GT(second, 0);
  // Done only after the last fork, which needs this end; from here on, receive gives '\0' once the
  // children have ended.
  events.close_write();
  EXPECT_EQ(events.receive(), 'W');
  release.close_write();
  std::string order;
  for (char c; (c = events.receive()) != '\0';) order += c;
  reap(first);
  reap(second);
  // A second call of the waiting callback would add another 'W' here, so this also checks that it
  // is told once.
  EXPECT_EQ(order, "aB");
}

TEST_F(LaunchRecords, AWaitThatRunsOutNamesTheHolderAndHoldsNothing) {
  Pipe held;
  Pipe release;
  const pid_t holder = fork();
  if (holder == 0) {
    release.close_write();
    const LaunchLock lock(dir_, "a", WAIT);
    held.send(lock.held() ? 'H' : 'x');
    release.receive();
    // _exit skips the lock's destructor, so the lock is let go by the process ending.
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  release.close_read();
  held.close_write();
  ASSERT_EQ(held.receive(), 'H');

  std::vector<LockHolder> told;
  const LockWait wait{.patience = std::chrono::milliseconds(0), .bound = std::chrono::milliseconds(200),
                      .waiting = [&](const LockHolder& who) { told.push_back(who); }};
  {
    const LaunchLock lock(dir_, "a", wait);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.result().outcome, Outcome::busy);
    ASSERT_TRUE(lock.holder().has_value());
    EXPECT_EQ(lock.holder()->pid, holder);
    // A fork's command line is this test program's, its arguments joined by spaces.
    std::string command = read_text("/proc/self/cmdline");
    while (!command.empty() && command.back() == '\0') command.pop_back();
    // The trailing NULs are gone by now, so only those between arguments become spaces: "prog",
    // NUL, "-x", NUL gives "prog -x".
    std::replace(command.begin(), command.end(), '\0', ' ');
    EXPECT_EQ(lock.holder()->command, command);
    // Nothing held: the records can't be changed under it.
    EXPECT_EQ(record_launch(lock, "a", own_launch()).outcome, Outcome::busy);
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].pid, holder);

  release.close_write();
  // Waits for the holder's end, so that the lock is surely free before it is tried again.
  reap(holder);
  // Let go: no holder, and the lock is taken at once.
  const LaunchLock lock(dir_, "a", wait);
  EXPECT_TRUE(lock.held());
}

}  // namespace
