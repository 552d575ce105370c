#include "control/processes.hpp"

#include "control/host.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "children.hpp"

namespace {

// A sleeping child with a command line no other process has, ended and
// reaped when it goes out of scope unless end() did so first.
class Sleeper {
 public:
  explicit Sleeper(const std::string& seconds) : seconds_(seconds) {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sleep", "sleep", seconds_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Sleeper() { end(); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  pid_t pid() const { return pid_; }
  // This child's command line, which no other process has.
  Argv argv() const { return {"sleep", seconds_}; }
  // Waits until the child runs sleep (before, its command line is the
  // test's), reading its /proc entry itself: no look is used or held.
  void wait_exec() const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/cmdline";
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(path);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.rfind("sleep", 0) == 0) return;
      usleep(1000);
    }
  }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  std::string seconds_;
  pid_t pid_ = 0;
};

std::string unique_seconds(int which) { return "300." + std::to_string(getpid()) + std::to_string(which); }

}  // namespace

// A Host answers every question of the host as it was when first asked:
// its answers agree with one another while the host changes; a new Host
// sees the host as it is now.
TEST(Host, AnswersOfTheHostAsItWasWhenFirstAsked) {
  Sleeper ended(unique_seconds(1));
  ended.wait_exec();
  const pid_t gone = ended.pid();
  const std::vector<pid_t> seen{gone};
  {
    const Host host;
    ASSERT_EQ(host.running(ended.argv()), seen);
    const std::optional<unsigned long long> ticks = host.start_ticks(gone);
    ASSERT_TRUE(ticks);
    ended.end();
    Sleeper later(unique_seconds(2));
    later.wait_exec();
    // The ended process still runs in this look, the later one does not yet.
    EXPECT_EQ(host.running(ended.argv()), seen);
    EXPECT_EQ(host.start_ticks(gone), ticks);
    EXPECT_TRUE(host.running(later.argv()).empty());
    const Host now;
    EXPECT_TRUE(now.running(ended.argv()).empty());
    EXPECT_EQ(now.running(later.argv()), std::vector<pid_t>{later.pid()});
  }
  EXPECT_FALSE(process_start_ticks(gone));
}

namespace {

// A shell that keeps running with `args` after its own words on its command
// line (sh -c SCRIPT NAME ARGS...), as a server's interpreter or wrapper
// has its own words before the server's; ended and reaped when it goes out
// of scope.
class CommandLine {
 public:
  explicit CommandLine(const Argv& args) {
    Argv argv{"/bin/sh", "-c", "read -r line", "zarv-test"};
    argv.insert(argv.end(), args.begin(), args.end());
    int ends[2];
    if (pipe(ends) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(ends[0], 0);
      close(ends[1]);
      std::vector<char*> raw;
      for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    close(ends[0]);
    release_ = ends[1];
    // Until sh runs, the command line is the test's.
    const std::string path = "/proc/" + std::to_string(pid_) + "/cmdline";
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(path);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.rfind("/bin/sh", 0) == 0) return;
      usleep(1000);
    }
  }
  ~CommandLine() {
    close(release_);
    waitpid(pid_, nullptr, 0);
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

Argv server(const std::string& name) {
  const std::string dir = "/home/steam/assetto_corsa/servers/" + name + "/cfg/";
  return {"/home/steam/assetto_corsa/acServer", "-c", dir + "server_cfg.ini", "-e", dir + "entry_list.ini"};
}

}  // namespace

// A direct server's processes are those whose command line is exactly its
// own, byte for byte: the whole command line, or its end after a whole
// argument; never a longer argument, a joined one, or one that only shows
// alike (a regular expression's characters, the '?' of an unprintable
// character, another name of as many bytes or characters).
TEST(Host, RunningIsTheExactCommandLine) {
  const struct {
    const char* what;
    Argv process;  // after the shell's own words
    Argv asked;
    bool found;
  } cases[] = {
      {"the very command line", server("alpha"), server("alpha"), true},
      {"after a wrapper's words", [] { Argv a = server("鈴鹿"); a.insert(a.begin(), {"sudo", "-u", "steam"}); return a; }(),
       server("鈴鹿"), true},
      {"a Japanese name and another of as many bytes", server("suzuka"), server("鈴鹿"), false},
      {"a Japanese name and another of as many characters", server("ab"), server("鈴鹿"), false},
      {"an emoji and question marks of as many bytes", server("????"), server("🏎"), false},
      {"a name with a question mark", server("a?"), server("a?"), true},
      {"regular expression characters", server("a.b"), server(".*"), false},
      {"the name a pattern would widen to", server("aXb"), server("a.b"), false},
      {"a control character", server("a	b"), server("a	b"), true},
      {"a control character and a space", server("a b"), server("a	b"), false},
      {"a path split in two arguments", [] { Argv a = server("x"); a[2] = "/srv/my"; a.insert(a.begin() + 3, "cfg.ini"); return a; }(),
       [] { Argv a = server("x"); a[2] = "/srv/my cfg.ini"; return a; }(), false},
      {"a longer last argument", [] { Argv a = server("alpha"); a.back() += ".old"; return a; }(), server("alpha"), false},
      {"the executable glued to an earlier word", [] { Argv a = server("alpha"); a[0] = "x" + a[0]; return a; }(),
       server("alpha"), false},
  };
  for (const auto& c : cases) {
    const CommandLine process(c.process);
    const Host host;
    EXPECT_EQ(host.running(c.asked), c.found ? std::vector<pid_t>{process.pid()} : std::vector<pid_t>{}) << c.what;
  }
}

// Holding a process is what a stop's wait relies on: it looks at the process
// as it is now, whatever a view's look saw of it.
TEST(Host, HeldProcessesLookAtTheProcessNow) {
  Sleeper server(unique_seconds(3));
  server.wait_exec();
  const pid_t pid = server.pid();
  const Host host;
  const std::optional<unsigned long long> ticks = host.start_ticks(pid);
  ASSERT_TRUE(ticks);
  {
    HeldProcesses held;
    EXPECT_TRUE(held.hold(pid, ticks));
  }
  {
    HeldProcesses held;
    EXPECT_FALSE(held.hold(pid, *ticks + 1));  // another start time is another process
  }
  server.end();
  HeldProcesses held;
  EXPECT_FALSE(held.hold(pid, ticks));  // ended, though the look saw it running
  EXPECT_FALSE(held.hold(pid));
  EXPECT_TRUE(host.start_ticks(pid));
}

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ProcessStartTicks, ReadsPastAnyCommandName) {
  for (const char* name : {"a) (b", "x) S 1 2 3 4 5"}) {
    Pipe go;
    Pipe renamed;
    const pid_t child = fork();
    if (child == 0) {
      go.close_write();
      go.receive();
      prctl(PR_SET_NAME, name);
      renamed.send('r');
      pause();
      _exit(0);
    }
    ASSERT_GT(child, 0);
    go.close_read();
    renamed.close_write();
    const std::optional<unsigned long long> before = process_start_ticks(child);
    go.send('g');
    ASSERT_EQ(renamed.receive(), 'r');
    EXPECT_EQ(read_text("/proc/" + std::to_string(child) + "/comm"), std::string(name) + "\n");
    const std::optional<unsigned long long> after = process_start_ticks(child);
    kill(child, SIGKILL);
    reap(child);
    ASSERT_TRUE(before.has_value()) << name;
    EXPECT_EQ(after, before) << name;
    EXPECT_FALSE(process_start_ticks(child).has_value()) << name;
  }
}

TEST(ProcessStartTicks, NothingForAZombie) {
  Pipe go;
  const pid_t child = fork_waiting_child(go);
  EXPECT_TRUE(process_start_ticks(child).has_value());
  go.close_write();
  wait_for_zombie(child);
  EXPECT_FALSE(process_start_ticks(child).has_value());
  reap(child);
}

TEST(InControlGroup, OnlyTheUnitsOwnGroupAndThoseUnderIt) {
  const std::string unit = "/system.slice/system-assettocorsa.slice/assettocorsa@x.service";
  const struct {
    const char* what;
    std::string cgroup;
    bool in;
  } cases[] = {
      {"the unit's group", "0::" + unit + "\n", true},
      {"a group under it", "0::" + unit + "/helper\n", true},
      {"among v1 hierarchies", "12:pids:/user.slice\n1:name=systemd:" + unit + "\n0::/other\n", true},
      {"a user manager's group of the same name",
       "0::/user.slice/user-1001.slice/user@1001.service/app.slice/assettocorsa@x.service\n", false},
      {"a group whose name begins like it", "0::" + unit + "-evil\n", false},
      {"a group above it", "0::/system.slice/system-assettocorsa.slice\n", false},
      {"no path part", "0:" + unit + "\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_control_group(c.cgroup, unit), c.in) << c.what;
  EXPECT_FALSE(in_control_group("0::" + unit + "\n", "")) << "a unit that does not run has no group";
}

TEST(UnitInCgroupFile, AnInstanceOfTheSystemsTemplateOnly) {
  const struct {
    const char* what;
    const char* cgroup;
    const char* unit;
  } cases[] = {
      {"the system's instance", "0::/system.slice/system-assettocorsa.slice/assettocorsa@x.service\n",
       "assettocorsa@x.service"},
      {"a group under it", "1:name=systemd:/system.slice/assettocorsa@x.service/helper\n0::/\n",
       "assettocorsa@x.service"},
      {"a user manager's unit of the same name",
       "0::/user.slice/user-1001.slice/user@1001.service/app.slice/app-assettocorsa.slice/assettocorsa@x.service\n",
       ""},
      {"another unit", "0::/system.slice/ssh.service\n", ""},
      {"only the template's name", "0::/system.slice/assettocorsa@.service\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_in_cgroup_file(c.cgroup, "assettocorsa@", ".service"), c.unit) << c.what;
}

}  // namespace
