/*
 * Checks, against real files, links, FIFOs and directories, how a server's log is opened for
 * appending, which names count as one path component, and how files are read up to a size limit.
 * Each fixture test gets a fresh directory, and most log tests build BASE/servers/NAME in it, lay
 * something of their own at "logs" and call the open through one helper. They then compare the
 * outcome and often the path it names, and look at the disk for anything created or changed on the
 * way. Tests that need a second owner are skipped unless run as root.
 */
#include "files.hpp"
#include "identity.hpp"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "other_user.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Gives what the test made to the other user, when `owner` is that user.
void give(const std::string& path, uid_t owner) {
  // Owner 0 means "leave it as made", not "give it to root", so helpers called with the default
  // owner also work for an ordinary user. The group is OTHER_GID whatever the owner.
  if (owner != 0) check(chown(path.c_str(), owner, OTHER_GID) == 0, "chown " + path);
}

// The mode is set by chmod at the end because mkdir's own mode is cut by the umask: under 022,
// asking mkdir for 0775 would give 0755, and the group-writable cases would test nothing.
void make_dir(const std::string& path, mode_t mode = 0755, uid_t owner = 0) {
  check(mkdir(path.c_str(), 0700) == 0, "mkdir " + path);
  give(path, owner);
  check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

// The temporary stream is closed at the end of its statement, so the content is on the file before
// owner and mode change. An existing file is truncated.
void make_file(const std::string& path, const std::string& content, mode_t mode = 0644, uid_t owner = 0) {
  std::ofstream(path) << content;
  give(path, owner);
  check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

// The target is stored as text and not looked up, so it may be absent or relative; a relative one
// counts from the directory that holds the link.
void make_link(const std::string& target, const std::string& path) {
  check(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
}

// Follows links. A file that can't be opened gives "" just as an empty one does, so use exists()
// where that difference matters.
std::string content_of(const std::string& path) {
  std::ostringstream content;
  content << std::ifstream(path).rdbuf();
  return content.str();
}

// Looks at the entry itself, so a dangling link exists; a link's absent target has to be asked for
// by its own path.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct stat status_of(const std::string& path) {
  struct stat st{};
  check(lstat(path.c_str(), &st) == 0, "lstat " + path);
  return st;
}

// The assertion makes this function return void, and its failure leaves only this function: the
// calling test goes on. A short write counts as a failure.
void append(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

bool is_root() { return geteuid() == 0; }
constexpr const char* NEEDS_ROOT = "needs root, to give files to another user";

// A directory of its own under /tmp for each test, removed afterwards; only
// what is in it is touched. Mode 0755, owned by root when run as root: a
// directory only root can change, which other users can pass through.
class TempDir : public ::testing::Test {
 protected:
  // The name is a local array because mkdtemp writes the final name into it. The directory starts
  // out as 0700, hence the chmod. If an assertion here fails, the test body is not run.
  void SetUp() override {
    char name[] = "/tmp/zarv-files.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
    dir = name;
    ASSERT_EQ(chmod(name, 0755), 0);
  }
  // Links are removed as links, not followed to what they point at.
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string dir;
};

// One server's directories under a fresh installation in the test directory.
struct Installation {
  std::string base;
  std::string server;  // base/servers/NAME
  std::string logs;    // server/logs
  std::string log;     // logs/server.log
};

// Only composes the paths and creates nothing, so it can also describe a server that is absent.
// With dir "/tmp/t" and name "one", the server directory is /tmp/t/one/servers/one.
Installation installation(const std::string& dir, const std::string& name) {
  const std::string base = dir + "/" + name;
  const std::string server = base + "/servers/" + name;
  return {base, server, server + "/logs", server + "/logs/server.log"};
}

// Makes one level at a time, parents first. "logs" is left out on purpose: each test lays a
// directory, a file or a link there, or leaves it absent.
Installation make_installation(const std::string& dir, const std::string& name) {
  const Installation at = installation(dir, name);
  make_dir(at.base);
  make_dir(at.base + "/servers");
  make_dir(at.server);
  return at;
}

const std::string LOG_FILE = "server.log";

// The base goes in as one path, while what lies below it goes in as separate names, each of which
// must be a single component.
LogOpen open_log(const Installation& at, const std::string& name) {
  return open_log_for_append(at.base, {"servers", name, "logs"}, LOG_FILE);
}

using OpenLogForAppend = TempDir;

TEST_F(OpenLogForAppend, CreatesTheLogThenAppendsToIt) {
  const Installation at = make_installation(dir, "one");
  make_dir(at.logs);
  {
    const LogOpen log = open_log(at, "one");
    ASSERT_EQ(log.outcome, LogOutcome::opened) << log.reason << " " << log.path;
    EXPECT_EQ(log.path, at.log);
    append(log.file.fd, "first\n");
    const int flags = fcntl(log.file.fd, F_GETFL);
    EXPECT_TRUE(flags & O_APPEND);
    EXPECT_FALSE(flags & O_NONBLOCK);  // the server writes to it blocking
    EXPECT_TRUE(fcntl(log.file.fd, F_GETFD) & FD_CLOEXEC);
  }
  // The umask can only be read by setting it, so it is put back at once. With 022 the log is
  // expected to be 0644, with 077 it would be 0600.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(status_of(at.log).st_mode & 07777, 0644 & ~mask);
  {
    const LogOpen log = open_log(at, "one");
    ASSERT_EQ(log.outcome, LogOutcome::opened) << log.reason;
    append(log.file.fd, "second\n");
  }
  EXPECT_EQ(content_of(at.log), "first\nsecond\n");
}

// The two cases stop at different depths: "nologs" lacks only the last directory, "noserver"
// already lacks servers/noserver. Both must give no_directory, not refused.
TEST_F(OpenLogForAppend, AbsentDirectoryIsNoDirectoryAndCreatesNothing) {
  const Installation without_logs = make_installation(dir, "nologs");
  const Installation without_server = installation(dir, "noserver");
  make_dir(without_server.base);
  make_dir(without_server.base + "/servers");
  for (const auto& [at, name] : {std::pair{without_logs, "nologs"}, std::pair{without_server, "noserver"}}) {
    const LogOpen log = open_log(at, name);
    EXPECT_EQ(log.outcome, LogOutcome::no_directory) << name;
    EXPECT_EQ(log.file.fd, -1);
  }
  EXPECT_FALSE(exists(without_logs.logs));
  EXPECT_FALSE(exists(without_server.server));
}

TEST_F(OpenLogForAppend, RefusesAnythingButARegularFileAtTheLogsName) {
  const std::string target = dir + "/target";
  make_file(target, "untouched");
  const std::string nowhere = dir + "/nowhere";
  const struct {
    const char* name;
    // Puts the entry under test at the log's path, after the logs directory has been made.
    std::function<void(const std::string& log)> lay;
  } cases[] = {
      {"link", [&](const std::string& log) { make_link(target, log); }},
      {"dangling", [&](const std::string& log) { make_link(nowhere, log); }},
      {"fifo", [](const std::string& log) { check(mkfifo(log.c_str(), 0666) == 0, "mkfifo"); }},  // no reader
      {"directory", [](const std::string& log) { make_dir(log); }},
  };
  for (const auto& c : cases) {
    const Installation at = make_installation(dir, c.name);
    make_dir(at.logs);
    c.lay(at.log);
    const LogOpen log = open_log(at, c.name);
    EXPECT_EQ(log.outcome, LogOutcome::refused) << c.name;
    EXPECT_EQ(log.path, at.log) << c.name;
    EXPECT_FALSE(log.reason.empty()) << c.name;
  }
  EXPECT_EQ(content_of(target), "untouched");
  // A plain open with O_CREAT would follow the dangling link and create its target; this shows
  // that it did not happen.
  EXPECT_FALSE(exists(nowhere));

  // A FIFO with a reader opens at once; what was opened is then refused.
  const Installation at = make_installation(dir, "read");
  make_dir(at.logs);
  ASSERT_EQ(mkfifo(at.log.c_str(), 0666), 0);
  // O_NONBLOCK lets the read end open without a writer, where a plain open would hang the test. It
  // has to stay open until open_log has returned, or this would be the case without a reader
  // again.
  const int reader = open(at.log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const LogOpen log = open_log(at, "read");
  EXPECT_EQ(log.outcome, LogOutcome::refused);
  close(reader);
}

// Something that is there but is no directory is refused, unlike an absent one, and the path names
// the directory entry, not the log below it.
TEST_F(OpenLogForAppend, LogsDirectoryThatIsNoDirectoryIsRefused) {
  const Installation at = make_installation(dir, "file");
  make_file(at.logs, "");
  const LogOpen log = open_log(at, "file");
  EXPECT_EQ(log.outcome, LogOutcome::refused);
  EXPECT_EQ(log.error, ENOTDIR);
  EXPECT_EQ(log.path, at.logs);
}

// Each name is tried both as a directory and as the file. "logs" really exists, so a refused file
// name can't be put down to a missing directory.
TEST_F(OpenLogForAppend, RefusesNamesThatAreNoSinglePathComponent) {
  make_dir(dir + "/logs");
  for (const char* name : {"", ".", "..", "../..", "a/b", "/"}) {
    const LogOpen log = open_log_for_append(dir, {name}, LOG_FILE);
    EXPECT_EQ(log.outcome, LogOutcome::refused) << name;
    const LogOpen as_file = open_log_for_append(dir, {"logs"}, name);
    EXPECT_EQ(as_file.outcome, LogOutcome::refused) << name;
  }
  EXPECT_FALSE(exists(dir + "/logs/server.log"));
}

// "logs" as a link to a directory elsewhere, in a server directory of the
// given owner and mode: followed only when root alone could have laid it.
TEST_F(OpenLogForAppend, FollowsALinkOnTheWayOnlyWhereRootAloneCouldLayIt) {
  if (!is_root()) GTEST_SKIP() << NEEDS_ROOT;
  // The sticky bit changes nothing either way: 01755 is still writable by root alone, while in
  // 01777 anyone can add an entry.
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool relative;
    bool followed;
  } cases[] = {
      {"root", 0, 0755, false, true},
      {"rootrelative", 0, 0755, true, true},
      {"rootsticky", 0, 01755, false, true},
      {"other", OTHER_UID, 0755, false, false},
      {"otherrelative", OTHER_UID, 0755, true, false},
      {"groupwritable", 0, 0775, false, false},
      {"worldwritable", 0, 01777, false, false},
  };
  for (const auto& c : cases) {
    const Installation at = make_installation(dir, c.name);
    const std::string real = dir + "/" + c.name + "-real";
    make_dir(real);
    // The link lies in DIR/NAME/servers/NAME, so three steps up lead to DIR: "../../../root-real"
    // there means DIR/root-real.
    make_link(c.relative ? std::string("../../../") + c.name + "-real" : real, at.logs);
    // Owner and mode change only after the link is laid, and only on the directory. The link stays
    // root's in every case, so the outcome hangs on the directory that holds it.
    give(at.server, c.owner);
    check(chmod(at.server.c_str(), c.mode) == 0, "chmod");

    const LogOpen log = open_log(at, c.name);
    if (c.followed) {
      EXPECT_EQ(log.outcome, LogOutcome::opened) << c.name << ": " << log.reason << " " << log.path;
      EXPECT_TRUE(exists(real + "/server.log")) << c.name;
    } else {
      EXPECT_EQ(log.outcome, LogOutcome::refused) << c.name;
      EXPECT_EQ(log.path, at.logs) << c.name;
      EXPECT_FALSE(exists(real + "/server.log")) << c.name;
    }
  }
}

// The same rule holds where a link leads: a root-only link into a directory
// another user owns does not let that user's links be followed, and the
// base itself is walked by the rule as well.
TEST_F(OpenLogForAppend, WalksWhereALinkLeadsAndTheBaseByTheSameRule) {
  if (!is_root()) GTEST_SKIP() << NEEDS_ROOT;
  const std::string theirs = dir + "/theirs";
  make_dir(theirs, 0755, OTHER_UID);
  make_dir(dir + "/real");
  make_link(dir + "/real", theirs + "/logs");  // laid by the other user
  const Installation at = make_installation(dir, "chain");
  // Two hops: the link in root's server directory may be followed, the one it leads to, in the
  // other user's directory, may not. The path reported below is therefore that of the second link.
  make_link(theirs + "/logs", at.logs);  // laid by root
  const LogOpen log = open_log(at, "chain");
  EXPECT_EQ(log.outcome, LogOutcome::refused);
  EXPECT_EQ(log.path, theirs + "/logs");
  EXPECT_FALSE(exists(dir + "/real/server.log"));

  // The base as a link: followed from a root-only directory, not from one
  // another user owns.
  const Installation real = make_installation(dir, "base");
  make_dir(real.logs);
  make_link(real.base, dir + "/base-link");
  make_link(real.base, theirs + "/base-link");
  const LogOpen followed = open_log_for_append(dir + "/base-link", {"servers", "base", "logs"}, LOG_FILE);
  EXPECT_EQ(followed.outcome, LogOutcome::opened) << followed.reason << " " << followed.path;
  // The path reported is the one reached after following the link, not the one through base-link.
  EXPECT_EQ(followed.path, real.log);
  const LogOpen refused = open_log_for_append(theirs + "/base-link", {"servers", "base", "logs"}, LOG_FILE);
  EXPECT_EQ(refused.outcome, LogOutcome::refused);
  EXPECT_EQ(refused.path, theirs + "/base-link");
}

TEST_F(OpenLogForAppend, OpensInAnotherUsersDirectoryAsThatUser) {
  if (!is_root()) GTEST_SKIP() << NEEDS_ROOT;
  const Installation created = make_installation(dir, "created");
  make_dir(created.logs, 0755, OTHER_UID);
  {
    const LogOpen log = open_log(created, "created");
    ASSERT_EQ(log.outcome, LogOutcome::opened) << log.reason << " " << log.path;
    append(log.file.fd, "x");
  }
  // The new file belongs to the other user because it is created with that user's rights, not made
  // by root and handed over.
  EXPECT_EQ(status_of(created.log).st_uid, OTHER_UID);
  EXPECT_EQ(status_of(created.log).st_gid, OTHER_GID);

  // Its own existing log is appended to.
  {
    const LogOpen log = open_log(created, "created");
    ASSERT_EQ(log.outcome, LogOutcome::opened) << log.reason;
    append(log.file.fd, "y");
  }
  EXPECT_EQ(content_of(created.log), "xy");

  // A file there that the user may not write (a hard link to root's file
  // would be one) is refused as root would not be.
  const Installation roots = make_installation(dir, "roots");
  make_dir(roots.logs, 0755, OTHER_UID);
  make_file(roots.log, "root's", 0600);
  // The directory would let the user in, but the log is root's with mode 0600. Root could open it
  // regardless, so EACCES shows that the open ran with the user's rights.
  const LogOpen log = open_log(roots, "roots");
  EXPECT_EQ(log.outcome, LogOutcome::refused);
  EXPECT_EQ(log.error, EACCES);
  EXPECT_EQ(content_of(roots.log), "root's");

  // And the process is root again afterwards.
  make_file(dir + "/after", "");
  // A new file takes the owner the process is acting as, so this would show rights that were not
  // given back.
  EXPECT_EQ(status_of(dir + "/after").st_uid, 0u);
}

TEST_F(OpenLogForAppend, RefusesRootsDirectoryThatOthersMayWrite) {
  if (!is_root()) GTEST_SKIP() << NEEDS_ROOT;
  for (const mode_t mode : {0775, 0757, 01777}) {
    // The mode is printed in decimal, so 0775 becomes "mode509"; it only has to differ between the
    // cases.
    const std::string name = "mode" + std::to_string(mode);
    const Installation at = make_installation(dir, name);
    make_dir(at.logs, mode);
    const LogOpen log = open_log(at, name);
    EXPECT_EQ(log.outcome, LogOutcome::refused) << name;
    EXPECT_EQ(log.path, at.logs) << name;
    EXPECT_FALSE(exists(at.log)) << name;
  }
}

TEST(IsSinglePathComponent, AcceptsOneEntryNameOnly) {
  for (const char* good : {"a", "server one", "...", ".hidden", "サーバー", "a\\b"}) {
    EXPECT_TRUE(is_single_path_component(good)) << good;
  }
  // The last name is built with its length, since as a plain C string it would end at the NUL and
  // be the acceptable "a".
  const std::string bad_names[] = {"", ".", "..", "a/b", "/", "a/", std::string("a\0b", 3)};
  for (const std::string& bad : bad_names) {
    EXPECT_FALSE(is_single_path_component(bad)) << bad;
  }
}

using ReadRegularFile = TempDir;

// The limit itself is still allowed: 10 bytes pass a limit of 10, 11 do not, and then no part of
// the content is returned.
TEST_F(ReadRegularFile, ReadsUpToTheLimitAndNoFurther) {
  const struct {
    size_t size;
    size_t limit;
    ReadOutcome outcome;
  } cases[] = {
      {0, 10, ReadOutcome::content},
      {5, 10, ReadOutcome::content},
      {10, 10, ReadOutcome::content},
      {11, 10, ReadOutcome::too_large},
      {200000, 200000, ReadOutcome::content},  // more than one read's worth
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/size" + std::to_string(c.size);
    const std::string content(c.size, 'x');
    make_file(path, content);
    const ReadResult result = read_regular_file(path, c.limit);
    EXPECT_EQ(result.outcome, c.outcome) << c.size;
    EXPECT_EQ(result.content, c.outcome == ReadOutcome::content ? content : "") << c.size;
  }
}

TEST_F(ReadRegularFile, TooLargeIsNotRead) {
  // Far larger than memory would hold, were it read.
  const std::string sparse = dir + "/sparse";
  const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Sets the size to 8 GiB without writing any data, so the file takes up next to no disk space.
  ASSERT_EQ(ftruncate(fd, off_t{8} << 30), 0);
  close(fd);
  EXPECT_EQ(read_regular_file(sparse, MAX_CFG_SIZE).outcome, ReadOutcome::too_large);

  // A file whose size says nothing of its content is still cut off.
  EXPECT_EQ(read_regular_file("/proc/self/status", 16).outcome, ReadOutcome::too_large);
}

// A path that runs through a regular file counts as missing here, whereas the log open above
// refuses a regular file in a directory's place.
TEST_F(ReadRegularFile, TellsMissingFromWhatIsNoRegularFile) {
  make_file(dir + "/file", "");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);
  make_dir(dir + "/directory");
  const struct {
    std::string path;
    ReadOutcome outcome;
  } cases[] = {
      {dir + "/absent", ReadOutcome::missing},
      {dir + "/file/below", ReadOutcome::missing},
      {dir + "/fifo", ReadOutcome::not_regular},  // no writer: would block a plain open
      {dir + "/directory", ReadOutcome::not_regular},
      {"/dev/null", ReadOutcome::not_regular},
  };
  for (const auto& c : cases) {
    const ReadResult result = read_regular_file(c.path, MAX_CFG_SIZE);
    EXPECT_EQ(result.outcome, c.outcome) << c.path;
    EXPECT_EQ(result.content, "") << c.path;
  }
}

TEST_F(ReadRegularFile, ActingAsAnotherUserReadsWithThatUsersRights) {
  if (!is_root()) GTEST_SKIP() << NEEDS_ROOT;
  make_file(dir + "/private", "root only", 0600);
  make_file(dir + "/public", "anyone", 0644);
  // Called with 0, getgroups only returns the count. The list is kept to compare with the one
  // after acting as the other user.
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  ASSERT_GE(getgroups(static_cast<int>(groups.size()), groups.data()), 0);
  {
    // The other user's rights last until the end of this block; the same private file is read
    // again after it.
    const ActingAs other(OTHER);
    const ReadResult refused = read_regular_file(dir + "/private", MAX_CFG_SIZE);
    EXPECT_EQ(refused.outcome, ReadOutcome::error);
    EXPECT_EQ(refused.error, EACCES);
    EXPECT_EQ(read_regular_file(dir + "/public", MAX_CFG_SIZE).content, "anyone");
  }
  EXPECT_EQ(read_regular_file(dir + "/private", MAX_CFG_SIZE).content, "root only");
  // An id of -1 is never valid, so the call changes nothing and returns the current one, which is
  // the way to ask for it.
  EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
  EXPECT_EQ(setfsgid(static_cast<gid_t>(-1)), 0);
  std::vector<gid_t> after(static_cast<size_t>(getgroups(0, nullptr)));
  ASSERT_GE(getgroups(static_cast<int>(after.size()), after.data()), 0);
  EXPECT_EQ(after, groups);
}

}  // namespace

// What the kernel writes has no size to go by: the limit alone cuts it off.
TEST(ReadKernelFile, ReadsWhatTheKernelWritesWithinTheLimit) {
  const ReadResult status = read_kernel_file("/proc/self/status", MAX_CFG_SIZE);
  ASSERT_EQ(status.outcome, ReadOutcome::content);
  EXPECT_EQ(status.content.rfind("Name:", 0), 0u);
  // The newline in front keeps "PPid:" and "TracerPid:" from matching, and the one behind keeps a
  // longer number from matching.
  EXPECT_NE(status.content.find("\nPid:\t" + std::to_string(getpid()) + "\n"), std::string::npos);
  EXPECT_EQ(status.content.back(), '\n');

  EXPECT_EQ(read_kernel_file("/proc/self/status", 16).outcome, ReadOutcome::too_large);
  // What was read before the limit was passed is dropped, not returned as a cut-off text.
  EXPECT_EQ(read_kernel_file("/proc/self/status", 16).content, "");
  EXPECT_EQ(read_kernel_file("/proc/self/no-such-file", MAX_CFG_SIZE).outcome, ReadOutcome::missing);
}
