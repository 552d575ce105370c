/*
 * Lays small trees of directories, files and links with chosen owners and modes, then checks which
 * steps open_executable reports as changeable by someone other than root, which file and directory
 * it opens, and which error it returns. Every tree lies in the fixture's dir, made before each
 * test and removed after it. The tests run as root, since they give files away, and are skipped
 * otherwise. Expected steps are compared as whole lists, so an extra, missing or reordered step
 * fails.
 */
#include "control/executable.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "other_user.hpp"

// How a step shows in a failed expectation.
void PrintTo(const ChangeableStep& step, std::ostream* out) {
  *out << "{" << step.path << ", uid " << step.owner << (step.others ? ", others too" : "") << "}";
}

namespace {

// The mode is set by chmod because mkdir's own mode is cut by the umask: with 022, 0777 would come
// out as 0755 and the case for a writable directory would test nothing.
void make_dir(const std::string& path, mode_t mode = 0755, uid_t owner = 0) {
  check(mkdir(path.c_str(), 0700) == 0, "mkdir " + path);
  check(chown(path.c_str(), owner, owner ? OTHER_GID : 0) == 0, "chown " + path);
  check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

// The default content starts like an ELF file. The literal is split because E is a hex digit and
// would be read into the \x7f escape. The unnamed stream is closed at the end of its statement, so
// the content is written before owner and mode change.
void make_file(const std::string& path, const std::string& content = "\x7f" "ELF", mode_t mode = 0755,
               uid_t owner = 0) {
  std::ofstream(path) << content;
  check(chown(path.c_str(), owner, owner ? OTHER_GID : 0) == 0, "chown " + path);
  check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

// lchown changes the link itself; chown would follow it and give away the target, or fail for a
// link that loops.
void make_link(const std::string& target, const std::string& path, uid_t owner = 0) {
  check(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
  check(lchown(path.c_str(), owner, owner ? OTHER_GID : 0) == 0, "lchown " + path);
}

ino_t inode_of(int fd) {
  struct stat st;
  check(fstat(fd, &st) == 0, "fstat");
  return st.st_ino;
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  check(stat(path.c_str(), &st) == 0, "stat " + path);
  return st.st_ino;
}

// The current directory or PATH as a case wants them, put back afterwards.
class Surroundings {
 public:
  Surroundings() {
    char buffer[PATH_MAX];
    check(getcwd(buffer, sizeof buffer) != nullptr, "getcwd");
    cwd_ = buffer;
    if (const char* path = getenv("PATH")) path_ = path;
  }
  // Runs at the end of the test body, before TearDown removes the directory, so the process is not
  // left standing in a deleted one. The ! is there because a bare cast to void does not silence
  // GCC's warning about an unused chdir result.
  ~Surroundings() {
    (void)!chdir(cwd_.c_str());
    if (path_) setenv("PATH", path_->c_str(), 1);
  }
  // A copy's destructor would put things back while the case still needs its own.
  Surroundings(const Surroundings&) = delete;
  Surroundings& operator=(const Surroundings&) = delete;

 private:
  std::string cwd_;
  std::optional<std::string> path_;
};

// Each case lays its tree in a directory of its own under /tmp (root's,
// mode 0755: nobody but root changes it); "nobody" is the other user.
class OpenExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
    char name[] = "/tmp/zarv-executable.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
    dir = name;
    ASSERT_EQ(chmod(name, 0755), 0);
  }
  // Runs after a skipped SetUp too, when dir is still empty and there is nothing to remove.
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string dir;
};

// A step counts when its owner is not root, or when its group or others may write to it; the
// latter sets the third field. A sticky directory that is root's does not count, since others
// can't replace entries they do not own there. The empty lists also depend on this for /tmp
// itself, which lies on the way to each tree.
TEST_F(OpenExecutable, NotesEveryStepSomeoneButRootCanChange) {
  struct Case {
    const char* label;
    std::function<void(const std::string& d)> lay;
    std::string program;  // "D" stands for the case's directory
    // Who can change which step, the paths relative to the directory.
    std::vector<ChangeableStep> changeable;
  };
  const uid_t other = OTHER_UID;
  const Case cases[] = {
      {"root's file in root's directories", [](auto& d) { make_file(d + "/f"); }, "D/f", {}},
      {"another user's file", [&](auto& d) { make_file(d + "/f", "x", 0755, other); }, "D/f", {{"/f", other, false}}},
      {"root's file in another user's directory",
       [&](auto& d) { make_dir(d + "/o", 0755, other); make_file(d + "/o/f"); }, "D/o/f", {{"/o", other, false}}},
      {"root's file that its group may write", [](auto& d) { make_file(d + "/f", "x", 0775); }, "D/f",
       {{"/f", 0, true}}},
      {"root's directory that others may write",
       [](auto& d) { make_dir(d + "/w", 0777); make_file(d + "/w/f"); }, "D/w/f", {{"/w", 0, true}}},
      {"another user's directory that its group may write",
       [&](auto& d) { make_dir(d + "/o", 0775, other); make_file(d + "/o/f"); }, "D/o/f", {{"/o", other, true}}},
      {"root's file in a sticky directory that others may write",
       [](auto& d) { make_dir(d + "/t", 01777); make_file(d + "/t/f"); }, "D/t/f", {}},
      {"another user's file in that sticky directory",
       [&](auto& d) { make_dir(d + "/t", 01777); make_file(d + "/t/f", "x", 0755, other); }, "D/t/f",
       {{"/t/f", other, false}}},
      {"another user's link to root's file in root's directory",
       [&](auto& d) { make_file(d + "/f"); make_link("f", d + "/l", other); }, "D/l", {{"/l", other, false}}},
      {"root's link into another user's directory",
       [&](auto& d) { make_dir(d + "/o", 0755, other); make_file(d + "/o/f"); make_link("o/f", d + "/l"); }, "D/l",
       {{"/o", other, false}}},
      {"a link to another user's link",
       [&](auto& d) {
         make_file(d + "/f"); make_link("f", d + "/b", other); make_link("b", d + "/a");
       },
       "D/a", {{"/b", other, false}}},
      {"a link that goes into another user's directory and back out by ..",
       [&](auto& d) { make_dir(d + "/o", 0755, other); make_file(d + "/f"); make_link("o/../f", d + "/l"); }, "D/l",
       {}},
      {"a link that goes into another user's directory in a sticky directory and back out by ..",
       [&](auto& d) {
         // In sticky t the other user may rename their own o and put a link in its place, and ..
         // would then lead elsewhere. In the previous case o lies in a directory only root can
         // change, so o/.. stays put and o is not counted.
         make_dir(d + "/t", 01777); make_dir(d + "/t/o", 0755, other); make_file(d + "/f");
         make_link("t/o/../../f", d + "/l");
       },
       "D/l", {{"/t/o", other, false}}},
      {"a link that goes up by .. into another user's directory",
       [&](auto& d) {
         // The relative target starts at the link's directory r, so ../o/f is d/o/f.
         make_dir(d + "/o", 0755, other); make_dir(d + "/r"); make_file(d + "/o/f"); make_link("../o/f", d + "/r/l");
       },
       "D/r/l", {{"/o", other, false}}},
      {"an absolute link target", [&](auto& d) { make_file(d + "/f"); make_link(d + "/f", d + "/l", other); }, "D/l",
       {{"/l", other, false}}},
      {"a script whose interpreter lies in another user's directory",
       [&](auto& d) {
         // The blank and tab after #! and the argument -x must be kept out of the interpreter's
         // path.
         make_dir(d + "/o", 0755, other); make_file(d + "/o/interpreter"); make_file(d + "/s", "#! \t" + d + "/o/interpreter -x\nexit 3\n");
       },
       "D/s", {{"/o", other, false}}},
      {"a script whose interpreter is another user's script",
       [&](auto& d) {
         // The interpreter is a script itself, so its own #! line is followed as well; that line
         // ends with the file, not with a newline.
         make_file(d + "/interpreter"); make_file(d + "/middle", "#!" + d + "/interpreter", 0755, other); make_file(d + "/s", "#!" + d + "/middle\n");
       },
       "D/s", {{"/middle", other, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string d = dir + "/" + std::to_string(&c - cases);
    make_dir(d);
    c.lay(d);
    // Drops the D: for the third case D/o/f becomes dir/2/o/f, and its expected step /o becomes
    // dir/2/o below.
    const OpenedExecutable opened = open_executable(d + c.program.substr(1));
    ASSERT_EQ(opened.error, 0) << std::strerror(opened.error);
    std::vector<ChangeableStep> expected = c.changeable;
    for (ChangeableStep& step : expected) step.path = d + step.path;
    EXPECT_EQ(opened.changeable, expected);
    EXPECT_TRUE(opened.relative_interpreter.empty());
  }
}

TEST_F(OpenExecutable, OpensTheFileTheWayLeadsToAndTheDirectoryOfItsName) {
  make_dir(dir + "/real");
  make_file(dir + "/real/acServer");
  make_dir(dir + "/links");
  make_link("../real/acServer", dir + "/links/acServer");
  const OpenedExecutable opened = open_executable(dir + "/links/acServer");
  ASSERT_EQ(opened.error, 0) << std::strerror(opened.error);
  EXPECT_EQ(inode_of(opened.file->fd), inode_of(dir + "/real/acServer"));
  // The name's own directory, not the one the link leads to.
  EXPECT_EQ(inode_of(opened.directory->fd), inode_of(dir + "/links"));
  EXPECT_FALSE(opened.script);

  make_file(dir + "/script", "#!/bin/sh\n");
  EXPECT_TRUE(open_executable(dir + "/script").script);
}

TEST_F(OpenExecutable, AWayFromTheCurrentDirectoryOrPathCountsWhatLeadsThere) {
  const uid_t other = OTHER_UID;
  make_dir(dir + "/o", 0755, other);
  make_file(dir + "/o/acServer");
  const std::vector<ChangeableStep> expected{{dir + "/o", other, false}};
  // Must come before the first chdir and setenv, as it records what to put back.
  const Surroundings put_back;
  ASSERT_EQ(chdir((dir + "/o").c_str()), 0);
  EXPECT_EQ(open_executable("./acServer").changeable, expected);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_EQ(open_executable("o/acServer").changeable, expected);
  setenv("PATH", ("/nonexistent:" + dir + "/o").c_str(), 1);
  EXPECT_EQ(open_executable("acServer").changeable, expected);
  setenv("PATH", ":/nonexistent", 1);  // an empty entry is the current directory
  ASSERT_EQ(chdir((dir + "/o").c_str()), 0);
  EXPECT_EQ(open_executable("acServer").changeable, expected);
}

TEST_F(OpenExecutable, WhatCanNotBeRunIsAnErrorWithoutOpeningIt) {
  make_dir(dir + "/d");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0755), 0);
  make_link("loop", dir + "/loop");
  make_file(dir + "/f");
  // The script itself is there; the error reported is that of its interpreter.
  make_file(dir + "/no-interpreter", "#!" + dir + "/missing\n");
  const std::pair<std::string, int> cases[] = {
      {dir + "/missing", ENOENT},
      {dir + "/d", EACCES},
      {dir + "/fifo", EACCES},  // never opened, so never waited on
      {dir + "/loop", ELOOP},
      {dir + "/f/x", ENOTDIR},
      {dir + "/no-interpreter", ENOENT},
  };
  for (const auto& [program, error] : cases) EXPECT_EQ(open_executable(program).error, error) << program;
}

TEST_F(OpenExecutable, ARelativeInterpreterIsToldAndNotWalked) {
  make_file(dir + "/s", "#!bin/sh -e\n");
  const OpenedExecutable opened = open_executable(dir + "/s");
  // The error stays 0, so a caller has to look at relative_interpreter as well before running the
  // program.
  EXPECT_EQ(opened.error, 0);
  EXPECT_EQ(opened.relative_interpreter, "bin/sh");
  EXPECT_EQ(opened.relative_interpreter_of, dir + "/s");
}

}  // namespace
