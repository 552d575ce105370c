#include "control/runner.hpp"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "children.hpp"
#include "file_io.hpp"
#include "other_user.hpp"

namespace {

constexpr std::chrono::seconds LONG_ENOUGH{30};
const std::string SECRET_KEY = "zarv-runner-test-secret";

void make_file(const std::string& path, const std::string& content, mode_t mode = 0755) {
  std::ofstream(path) << content;
  check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void copy_program(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  check(chmod(to.c_str(), 0755) == 0, "chmod " + to);
}

// How the program ended, once it has.
ProcessEnd end_of(const RunResult& result) {
  EXPECT_EQ(result.start_error, 0) << std::strerror(result.start_error);
  const std::optional<ProcessEnd> end = end_within(result.pid, result.program, LONG_ENOUGH);
  EXPECT_TRUE(end.has_value());
  return end.value_or(ProcessEnd{true, 0});
}

// What a program wrote into a pipe, to its end.
std::string everything_from(int read_end) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(read_end, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

class StartOpened : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zarv-runner.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
    dir = name;
    ASSERT_EQ(chmod(name, 0755), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Opens `program` as a caller that judged it would, then starts it while
  // `swap` puts another file at its path between the look and the exec.
  ProcessEnd started_with_swap(const std::string& program, bool script, const std::string& other) {
    const FileDescriptor opened(open(program.c_str(), O_PATH | O_CLOEXEC));
    EXPECT_GE(opened.fd, 0) << std::strerror(errno);
    const auto swap = [&](pid_t) { std::filesystem::rename(other, program); };
    return end_of(start_unwaited({program}, -1, swap, {.program_fd = opened.fd, .program_is_script = script, .credentials = {}}));
  }

  std::string dir;
};

TEST_F(StartOpened, RunsTheFileThatWasOpenedWhateverIsAtItsPathByThen) {
  struct Case {
    const char* label;
    bool script;
    std::function<void(const std::string& path, int exit_status)> lay;
  };
  const Case cases[] = {
      {"a program", false,
       [](const std::string& path, int status) { copy_program(status == 0 ? "/bin/true" : "/bin/false", path); }},
      {"a script, whose interpreter opens it by its descriptor", true,
       [](const std::string& path, int status) { make_file(path, "#!/bin/sh\nexit " + std::to_string(status) + "\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string program = dir + "/acServer";
    const std::string other = dir + "/other";
    for (int round = 0; round < 20; ++round) {
      c.lay(program, 0);
      c.lay(other, 1);
      EXPECT_EQ(started_with_swap(program, c.script, other), (ProcessEnd{false, 0}));
      // What is at the path by then is the other file: by path, it would have run.
      EXPECT_EQ(end_of(start_unwaited({program})), (ProcessEnd{false, 1}));
    }
  }
}

class StartAsAnotherUser : public StartOpened {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to start a program as another user";
    StartOpened::SetUp();
    // A session keyring of the test's own, with a key in it that no program
    // started as another user should be able to reach.
    ASSERT_GE(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0) << std::strerror(errno);
    ASSERT_GE(syscall(SYS_add_key, "user", SECRET_KEY.c_str(), "s3cret", 6, KEY_SPEC_SESSION_KEYRING), 0)
        << std::strerror(errno);
  }

  // What the script prints, run as the other user from `directory`.
  std::string output_as_other(const std::string& script, int directory, bool own_keyring, RunResult& result) {
    const std::string program = dir + "/report";
    make_file(program, script);
    Pipe output;
    const FileDescriptor opened(open(program.c_str(), O_PATH | O_CLOEXEC));
    result = start_unwaited({program}, output.write_end, {},
                            {.program_fd = opened.fd,
                             .program_is_script = true,
                             .credentials = Credentials{OTHER_UID, OTHER_GID, {OTHER_GID}, {"PATH=/usr/bin:/bin"}},
                             .directory_fd = directory,
                             .own_keyring = own_keyring});
    output.close_write();
    if (result.start_error) return "";
    end_of(result);
    return everything_from(output.read_end);
  }
};

TEST_F(StartAsAnotherUser, GetsAKeyringOfItsOwnWithNothingOfTheCallersInReach) {
  for (const bool own_keyring : {false, true}) {
    SCOPED_TRACE(own_keyring ? "its own keyring" : "the caller's keyring");
    RunResult result;
    const std::string keys = output_as_other("#!/bin/sh\ncat /proc/keys\n", -1, own_keyring, result);
    ASSERT_EQ(result.start_error, 0) << std::strerror(result.start_error);
    // Through the caller's session keyring, the key is in reach.
    EXPECT_EQ(keys.find(SECRET_KEY) != std::string::npos, !own_keyring) << keys;
    if (own_keyring) {
      // A session keyring of the other user's.
      const std::string own = " " + std::to_string(OTHER_UID) + " " + std::to_string(OTHER_GID) + " keyring   _ses";
      EXPECT_NE(keys.find(own), std::string::npos) << keys;
    }
  }
}

TEST_F(StartAsAnotherUser, StartsInTheDirectoryGivenWithTheUsersRights) {
  for (const mode_t mode : {0755, 0700}) {
    SCOPED_TRACE(mode == 0755 ? "a directory the user may enter" : "a directory the user may not enter");
    const std::string place = dir + "/place";
    std::filesystem::remove_all(place);
    ASSERT_EQ(mkdir(place.c_str(), mode), 0);
    const FileDescriptor directory(open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    RunResult result;
    const std::string printed = output_as_other("#!/bin/sh\npwd -P\n", directory.fd, true, result);
    if (mode == 0700) {
      EXPECT_EQ(result.start_error, EACCES);
    } else {
      EXPECT_EQ(printed, place + "\n");
    }
  }
}

}  // namespace

TEST(RunOnTexts, TheProgramReadsEachTextAtItsPath) {
  std::string output;
  std::vector<std::string> given;
  // Standard input closed, as a tool started from a script may be: a text
  // must not take its place.
  const int saved = dup(STDIN_FILENO);
  close(STDIN_FILENO);
  const RunResult result = run_on_texts(
      {"first\n", std::string(70000, 'x') + "\n"},
      [&given](const std::vector<std::string>& paths) {
        given = paths;
        return Argv{"/bin/sh", "-c", "cat \"$1\"; wc -c < \"$2\"; cat", "sh", paths.at(0), paths.at(1)};
      },
      output, 1 << 20);
  dup2(saved, STDIN_FILENO);
  close(saved);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(output, "first\n70001\n");  // the last cat read the null device
  ASSERT_EQ(given.size(), 2u);
  for (const std::string& path : given) {
    ASSERT_EQ(path.rfind("/dev/fd/", 0), 0u) << path;
    EXPECT_GT(std::stoi(path.substr(8)), STDERR_FILENO) << path;
  }
}

TEST(RunOnTexts, KeepsAtMostTheLimitOfTheOutput) {
  std::string output;
  const RunResult result = run_on_texts(
      {std::string(200000, 'y')},
      [](const std::vector<std::string>& paths) { return Argv{"cat", paths.at(0)}; }, output, 1000);
  EXPECT_EQ(result.status, 0);  // read to its end: cat was not cut off
  EXPECT_EQ(output, std::string(1000, 'y'));
}

TEST(RunOnTexts, DiffComparesTwoTextsUnified) {
  std::string output;
  const RunResult result = run_on_texts(
      {"a\nb\nc\n", "a\nB\nc\n"},
      [](const std::vector<std::string>& paths) {
        return Argv{"diff", "-u", "--label", "old", "--label", "new", paths.at(0), paths.at(1)};
      },
      output, 1 << 16);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(output, "--- old\n+++ new\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
}
