#include "identity.hpp"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "other_user.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// An access control list as the kernel stores it (system.posix_acl_access):
// the owner's, the other user's, the group's and others' rights, with the
// mask letting the other user's and the group's through.
std::string acl_entries(unsigned owner, unsigned other_user, unsigned group, unsigned others) {
  constexpr uint32_t NO_ID = 0xffffffffU;
  std::string acl;
  auto put = [&acl](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  auto entry = [&put](uint16_t tag, unsigned perm, uint32_t id) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  };
  put(2, 4);  // the format's version
  entry(0x01, owner, NO_ID);
  entry(0x02, other_user, OTHER_UID);
  entry(0x04, group, NO_ID);
  entry(0x10, other_user | group, NO_ID);
  entry(0x20, others, NO_ID);
  return acl;
}

// Sets the list; false when the file system keeps none.
bool set_acl(const std::string& path, const std::string& acl) {
  if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0) return true;
  check(errno == EOPNOTSUPP, "setxattr " + path);
  return false;
}

constexpr unsigned R = 4, W = 2, X = 1;

uid_t current_fsuid() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

class ProbeAsAnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
    char name[] = "/tmp/zarv-identity.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
    dir = name;
    ASSERT_EQ(chmod(name, 0755), 0);
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  void make_dir(const std::string& path, mode_t mode) {
    check(mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0, "mkdir " + path);
  }
  void make_file(const std::string& path, mode_t mode) {
    std::ofstream(path) << "x";
    check(chmod(path.c_str(), mode) == 0, "chmod " + path);
  }

  std::string dir;
};

// What the other user may do is the kernel's answer, so an access control
// list counts both ways: it lets the user into a directory or a file the
// permission bits keep it out of, and keeps it out of one they let it into.
TEST_F(ProbeAsAnotherUser, AccessControlListsCount) {
  struct Case {
    const char* what;
    mode_t directory_mode;
    mode_t file_mode;
    std::optional<std::string> directory_acl;
    std::optional<std::string> file_acl;
    Access access;
    std::optional<std::string> refused_at;  // relative to the test directory
  };
  const std::vector<Case> cases = {
      {"bits alone keep it out of the directory", 0700, 0644, {}, {}, Access::read, "d"},
      {"bits alone keep it from the file", 0755, 0600, {}, {}, Access::read, "d/f"},
      {"bits alone let it read", 0755, 0644, {}, {}, Access::read, {}},
      {"a list lets it search the directory", 0700, 0644, acl_entries(R | W | X, X, 0, 0), {}, Access::read, {}},
      {"a list lets it read the file", 0755, 0600, {}, acl_entries(R | W, R, 0, 0), Access::read, {}},
      {"a list keeps it out of a directory others may search", 0755, 0644, acl_entries(R | W | X, 0, R | X, R | X), {},
       Access::read, "d"},
      {"a list keeps it from a file others may read", 0755, 0644, {}, acl_entries(R | W, 0, R, R), Access::read, "d/f"},
      {"a list lets it run a file", 0755, 0700, {}, acl_entries(R | W | X, R | X, 0, 0), Access::execute, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string directory = dir + "/d";
    const std::string file = directory + "/f";
    make_dir(directory, c.directory_mode);
    make_file(file, c.file_mode);
    if (c.file_acl && !set_acl(file, *c.file_acl)) GTEST_SKIP() << "no access control lists on /tmp";
    if (c.directory_acl && !set_acl(directory, *c.directory_acl)) GTEST_SKIP() << "no access control lists on /tmp";

    const FileProbe probe = probe_file_as(file, &OTHER, c.access);
    if (c.refused_at) {
      EXPECT_EQ(probe.probe, Probe::refused);
      EXPECT_EQ(probe.refused_at, dir + "/" + *c.refused_at);
    } else {
      EXPECT_EQ(probe.probe, Probe::usable);
    }
    EXPECT_EQ(current_fsuid(), 0U) << "root's identity is back after the probe";
    std::filesystem::remove_all(directory);
  }
}

// A link on the way is taken as written and where it leads: the directory
// the other user can't search is named even when the path passes it only
// through the link.
TEST_F(ProbeAsAnotherUser, NamesTheDirectoryALinkLeadsInto) {
  make_dir(dir + "/private", 0700);
  make_file(dir + "/private/f", 0644);
  check(symlink("private", (dir + "/way").c_str()) == 0, "symlink");
  const FileProbe probe = probe_file_as(dir + "/way/f", &OTHER, Access::read);
  EXPECT_EQ(probe.probe, Probe::refused);
  EXPECT_EQ(probe.refused_at, dir + "/way");
  // A link to a directory the user may search, inside one it may not: the
  // inner one is no obstacle itself, the outer one is named.
  make_dir(dir + "/private/open", 0755);
  make_file(dir + "/private/open/f", 0644);
  check(symlink("private/open", (dir + "/inner").c_str()) == 0, "symlink");
  EXPECT_EQ(probe_file_as(dir + "/inner/f", &OTHER, Access::read).refused_at, dir + "/private");
  // Without an account, only whether a regular file is there.
  EXPECT_EQ(probe_file_as(dir + "/way/f", nullptr, Access::read).probe, Probe::usable);
  EXPECT_EQ(probe_file_as(dir + "/private", nullptr, Access::read).probe, Probe::not_regular);
  EXPECT_EQ(probe_file_as(dir + "/gone", &OTHER, Access::read).probe, Probe::missing);
}

TEST_F(ProbeAsAnotherUser, DirectoryWriteNeedsTheKernelsYes) {
  make_dir(dir + "/home", 0755);
  EXPECT_EQ(probe_directory_as(dir + "/home", OTHER, Access::execute).probe, Probe::usable);
  const FileProbe refused = probe_directory_as(dir + "/home", OTHER, Access::write);
  EXPECT_EQ(refused.probe, Probe::refused);
  EXPECT_EQ(refused.refused_at, dir + "/home");
  if (!set_acl(dir + "/home", acl_entries(R | W | X, R | W | X, R | X, R | X))) {
    GTEST_SKIP() << "no access control lists on /tmp";
  }
  EXPECT_EQ(probe_directory_as(dir + "/home", OTHER, Access::write).probe, Probe::usable);
  make_file(dir + "/file", 0644);
  EXPECT_EQ(probe_directory_as(dir + "/file", OTHER, Access::execute).probe, Probe::not_regular);
}

}  // namespace
