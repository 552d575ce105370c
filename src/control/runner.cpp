#include "control/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.hpp"
#include "failure.hpp"

extern char** environ;

namespace {

constexpr const char* NULL_DEVICE = "/dev/null";
constexpr const char* SHELL = "/bin/sh";

struct SpawnOptions {
  bool discard_stdout = false;
  bool discard_stderr = false;
  bool default_interrupts = false;  // child gets SIGINT/SIGQUIT at default
};

// Starts the program; returns its pid, or the errno that prevented it.
struct Spawned {
  pid_t pid = -1;
  int error = 0;
};

Spawned spawn(const Argv& argv, const SpawnOptions& options) {
  flush_output();
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.discard_stdout) posix_spawn_file_actions_addopen(&actions, 1, NULL_DEVICE, O_WRONLY, 0);
  if (options.discard_stderr) posix_spawn_file_actions_addopen(&actions, 2, NULL_DEVICE, O_WRONLY, 0);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.default_interrupts) {
    // Reset explicitly: an ignored signal would otherwise stay ignored across exec.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }

  Spawned result;
  result.error = posix_spawnp(&result.pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

[[noreturn]] void fail_to_start(const Argv& argv, int error) {
  throw Failure("cannot run " + argv[0] + ": " + std::strerror(error));
}

}  // namespace

int run_and_wait(const Argv& argv, bool discard_stdout) {
  const Spawned child = spawn(argv, {.discard_stdout = discard_stdout});
  if (child.error) fail_to_start(argv, child.error);
  return wait_for(child.pid);
}

void start_unwaited(const Argv& argv) {
  const Spawned child = spawn(argv, {.discard_stdout = true, .discard_stderr = true});
  if (child.error) fail_to_start(argv, child.error);
}

std::optional<StartFailure> run_in_foreground(const Argv& argv) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_interrupt, old_quit;
  sigaction(SIGINT, &ignore, &old_interrupt);
  sigaction(SIGQUIT, &ignore, &old_quit);

  const Spawned child = spawn(argv, {.default_interrupts = true});
  if (!child.error) wait_for(child.pid);

  sigaction(SIGINT, &old_interrupt, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  if (child.error) return StartFailure{std::strerror(child.error)};
  return std::nullopt;
}

std::optional<StartFailure> run_shell(const std::string& line) { return run_in_foreground({SHELL, "-c", line}); }

void report_start_failure(const std::string& program, const StartFailure& failure) {
  std::fprintf(stderr, "zarv: cannot run %s: %s\n", program.c_str(), failure.reason.c_str());
}
