#include "file_access.hpp"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The user that files are given to in these tests: "nobody" on Debian.
constexpr uid_t OTHER_UID = 65534;
constexpr gid_t OTHER_GID = 65534;

const Account OTHER{"nobody", OTHER_UID, OTHER_GID, {OTHER_GID}};

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Gives what the test made to the other user, when `owner` is that user.
void give(const std::string& path, uid_t owner) {
  if (owner != 0) check(chown(path.c_str(), owner, OTHER_GID) == 0, "chown " + path);
}

void make_dir(const std::string& path, mode_t mode = 0755, uid_t owner = 0) {
  check(mkdir(path.c_str(), 0700) == 0, "mkdir " + path);
  give(path, owner);
  check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void make_file(const std::string& path, const std::string& content, mode_t mode = 0644, uid_t owner = 0) {
  std::ofstream(path) << content;
  give(path, owner);
  check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

bool is_root() { return geteuid() == 0; }
constexpr const char* NEEDS_ROOT = "needs root, to give files to another user";

// A directory of its own under /tmp for each test, removed afterwards; only
// what is in it is touched. Mode 0755, owned by root when run as root: a
// directory only root can change, which other users can pass through.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zarv-file-access.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
    dir = name;
    ASSERT_EQ(chmod(name, 0755), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string dir;
};

using ReadRegularFile = TempDir;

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
  ASSERT_EQ(ftruncate(fd, off_t{8} << 30), 0);
  close(fd);
  EXPECT_EQ(read_regular_file(sparse, MAX_CFG_SIZE).outcome, ReadOutcome::too_large);

  // A file whose size says nothing of its content is still cut off.
  EXPECT_EQ(read_regular_file("/proc/self/status", 16).outcome, ReadOutcome::too_large);
}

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
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  ASSERT_GE(getgroups(static_cast<int>(groups.size()), groups.data()), 0);
  {
    const ActingAs other(OTHER);
    const ReadResult refused = read_regular_file(dir + "/private", MAX_CFG_SIZE);
    EXPECT_EQ(refused.outcome, ReadOutcome::error);
    EXPECT_EQ(refused.error, EACCES);
    EXPECT_EQ(read_regular_file(dir + "/public", MAX_CFG_SIZE).content, "anyone");
  }
  EXPECT_EQ(read_regular_file(dir + "/private", MAX_CFG_SIZE).content, "root only");
  EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
  EXPECT_EQ(setfsgid(static_cast<gid_t>(-1)), 0);
  std::vector<gid_t> after(static_cast<size_t>(getgroups(0, nullptr)));
  ASSERT_GE(getgroups(static_cast<int>(after.size()), after.data()), 0);
  EXPECT_EQ(after, groups);
}

}  // namespace
