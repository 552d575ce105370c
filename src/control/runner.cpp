#include "control/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "console.hpp"
#include "failure.hpp"
#include "identity.hpp"

extern char** environ;

namespace {

constexpr const char* NULL_DEVICE = "/dev/null";
constexpr const char* SHELL = "/bin/sh";
// How often end_within looks whether a watched program has ended.
constexpr std::chrono::milliseconds END_POLL_INTERVAL{20};

struct SpawnOptions {
  int stdin_fd = -1;                // child's standard input, when set
  bool discard_stdout = false;
  bool discard_stderr = false;
  int stdout_fd = -1;               // child's standard output, when set
  bool default_interrupts = false;  // child gets SIGINT/SIGQUIT at default
};

// The file actions and attributes of one spawn, given back however it ends.
// Every call that sets them up reports its error, which then stands for the
// start error of the program.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = 0;
  bool have_actions = false;
  bool have_attributes = false;

  SpawnSetup() {
    error = posix_spawn_file_actions_init(&actions);
    have_actions = error == 0;
    if (!error) error = posix_spawnattr_init(&attributes);
    have_attributes = have_actions && error == 0;
  }
  ~SpawnSetup() {
    if (have_attributes) posix_spawnattr_destroy(&attributes);
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Runs one set-up step unless an earlier one failed.
  template <class Step>
  void then(Step step) {
    if (!error) error = step();
  }
};

// Starts the program; returns its pid, or fills in the start error.
pid_t spawn(const Argv& argv, const SpawnOptions& options, RunResult& result) {
  flush_output();
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  if (options.stdin_fd >= 0)
    setup.then([&] { return posix_spawn_file_actions_adddup2(&setup.actions, options.stdin_fd, 0); });
  if (options.discard_stdout)
    setup.then([&] { return posix_spawn_file_actions_addopen(&setup.actions, 1, NULL_DEVICE, O_WRONLY, 0); });
  if (options.discard_stderr)
    setup.then([&] { return posix_spawn_file_actions_addopen(&setup.actions, 2, NULL_DEVICE, O_WRONLY, 0); });
  if (options.stdout_fd >= 0)
    setup.then([&] { return posix_spawn_file_actions_adddup2(&setup.actions, options.stdout_fd, 1); });
  // Reset explicitly: an ignored signal would otherwise stay ignored across
  // exec. A program gets SIGCHLD and SIGXFSZ at their defaults whatever the
  // tool inherited or set for itself, and the interrupts when it is asked for.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGXFSZ);
  if (options.default_interrupts) {
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
  }
  setup.then([&] { return posix_spawnattr_setsigdefault(&setup.attributes, &defaults); });
  setup.then([&] { return posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF); });

  pid_t pid = -1;
  setup.then([&] { return posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ); });
  result.start_error = setup.error;
  return result.start_error ? -1 : pid;
}

// How a wait status says the program ended.
ProcessEnd process_end(int status, const std::string& program) {
  if (WIFEXITED(status)) return {false, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  throw Failure("cannot wait for " + program + ": it neither exited nor was killed");
}

// Waits for the program, or with WNOHANG only looks whether it has ended:
// its wait status, or nothing when it is still running. Not learning that is
// an unhandled failure: no outcome is made up.
std::optional<int> reap(pid_t pid, const std::string& program, int options) {
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, options);
    if (ended == pid) return status;
    if (ended == 0) return std::nullopt;
    if (ended < 0 && errno == EINTR) continue;
    throw Failure("cannot wait for " + program + ": " +
                  std::strerror(ended < 0 ? errno : ECHILD));
  }
}

// The program's exit status, or 128 plus the signal that ended it.
int wait_for(pid_t pid, const std::string& program) {
  const ProcessEnd end = process_end(*reap(pid, program, 0), program);
  return end.by_signal ? 128 + end.number : end.number;
}

// Sets how the tool handles a signal; not being able to is an unhandled
// failure, as the tool relies on what it sets.
struct sigaction set_disposition(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  struct sigaction old {};
  if (sigaction(signal, &action, &old) != 0) {
    throw Failure(std::string("cannot set the handling of ") + strsignal(signal) + ": " + std::strerror(errno));
  }
  return old;
}

// Ignores a signal for as long as it is in scope, then puts back what was
// there before, however the scope is left.
class IgnoredWhileRunning {
 public:
  explicit IgnoredWhileRunning(int signal) : signal_(signal), old_(set_disposition(signal, SIG_IGN)) {}
  ~IgnoredWhileRunning() { sigaction(signal_, &old_, nullptr); }
  IgnoredWhileRunning(const IgnoredWhileRunning&) = delete;
  IgnoredWhileRunning& operator=(const IgnoredWhileRunning&) = delete;

 private:
  int signal_;
  struct sigaction old_;
};

RunResult run(const Argv& argv, const SpawnOptions& options, bool wait) {
  RunResult result{argv.at(0)};
  const pid_t pid = spawn(argv, options, result);
  if (pid > 0) result.pid = pid;
  if (pid > 0 && wait) result.status = wait_for(pid, result.program);
  return result;
}

// A pipe whose ends are closed when it goes out of scope, or earlier.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() {
    if (pipe2(ends, O_CLOEXEC) != 0) throw Failure(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_end(int end) {
    if (ends[end] >= 0) close(ends[end]);
    ends[end] = -1;
  }
};

// The file that starting `program` executes, as posix_spawnp finds it, or
// the errno of why there is none that could be: a missing file, or one that
// is not a regular file with execute permission.
std::string executable_for(const std::string& program, int& error) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    const std::optional<std::string> found = find_in_path(program);
    if (!found) {
      error = ENOENT;
      return "";
    }
    path = *found;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EACCES;
  } else if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    error = errno;
  }
  return path;
}

// In the new process of start_unwaited, which has nothing to unwind: tells the
// tool why the program could not be run, and ends.
[[noreturn]] void fail_in_child(int report_fd, int error) {
  (void)!write(report_fd, &error, sizeof error);
  _exit(127);
}

// Every signal at its default and none blocked, as a program expects to
// begin. Signals that can't be given a disposition (SIGKILL, SIGSTOP, those
// the C library keeps for itself) are left as they are.
int reset_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigaction(signal, &action, nullptr) != 0 && errno != EINVAL) return errno;
  }
  sigset_t none;
  sigemptyset(&none);
  return sigprocmask(SIG_SETMASK, &none, nullptr) == 0 ? 0 : errno;
}

// Takes on the credentials for good: groups first, while the process may
// still change them, then the group and user IDs (real, effective and saved).
int switch_to(const Credentials& credentials) {
  if (setgroups(credentials.groups.size(), credentials.groups.data()) != 0) return errno;
  if (setresgid(credentials.gid, credentials.gid, credentials.gid) != 0) return errno;
  if (setresuid(credentials.uid, credentials.uid, credentials.uid) != 0) return errno;
  return 0;
}

// A descriptor that setting up 0 to 2 leaves alone: itself when it is above
// them (or -1), else a close-on-exec copy above them (-1 when none can be made).
int above_standard(int fd) { return fd < 0 || fd > STDERR_FILENO ? fd : fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); }

// The new process of start_unwaited, from fork to exec. Only calls that are
// safe after fork: the tool's memory is a copy, its streams are not touched.
[[noreturn]] void run_held_child(const std::string& path, const std::vector<char*>& args, char* const* environment,
                                 const std::optional<Credentials>& credentials, int output_fd, const Pipe& gate,
                                 const Pipe& report) {
  // Its copies of the tool's ends: the gate's write end must go, or its read
  // never ends.
  close(gate.ends[1]);
  close(report.ends[0]);
  // A tool started with a standard stream closed has its pipes or the log
  // there: they are moved out of the way of the server's streams first.
  const int report_fd = above_standard(report.ends[1]);
  if (report_fd < 0) _exit(127);  // the tool learns of it as an ended start
  const int gate_fd = above_standard(gate.ends[0]);
  int output = above_standard(output_fd);
  if (gate_fd < 0 || (output_fd >= 0 && output < 0)) fail_in_child(report_fd, errno);
  if (setsid() < 0) fail_in_child(report_fd, errno);
  // The tool's terminal is no input for a server that outlives it.
  // Opened without close-on-exec: each may land on the very number it is
  // meant for, where dup2 changes nothing; any other copy goes at exec.
  const int input = open(NULL_DEVICE, O_RDONLY);
  if (input < 0 || dup2(input, STDIN_FILENO) < 0) fail_in_child(report_fd, errno);
  if (output < 0 && (output = open(NULL_DEVICE, O_WRONLY)) < 0) fail_in_child(report_fd, errno);
  if (dup2(output, STDOUT_FILENO) < 0 || dup2(output, STDERR_FILENO) < 0) fail_in_child(report_fd, errno);
  // Whatever else the tool holds or inherited (locks, terminals, sockets)
  // goes at exec; the gate and the report pipe are read and written before.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail_in_child(report_fd, errno);
  if (const int error = reset_signals()) fail_in_child(report_fd, error);
  // End of file once the tool has closed its end, when the program may go
  // (or the tool has died meanwhile).
  char byte;
  while (read(gate_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  if (credentials) {
    if (const int error = switch_to(*credentials)) fail_in_child(report_fd, error);
  }
  execve(path.c_str(), args.data(), environment);
  fail_in_child(report_fd, errno);
}

}  // namespace

void set_signal_dispositions() {
  set_disposition(SIGCHLD, SIG_DFL);
  set_disposition(SIGXFSZ, SIG_IGN);
}

RunResult run_and_wait(const Argv& argv, Output output) {
  return run(argv, {.discard_stdout = output != Output::shown, .discard_stderr = output == Output::silent}, true);
}

// Forks rather than spawns, so that the new process can wait at a gate (a
// pipe it reads until the tool closes the other end) while `before_program`
// runs. A second pipe, closed on exec, brings back the errno of a step that
// failed in the new process.
RunResult start_unwaited(const Argv& argv, int output_fd, const BeforeProgram& before_program, const StartAs& as) {
  RunResult result{argv.at(0)};
  const std::string path = executable_for(as.path.empty() ? argv[0] : as.path, result.start_error);
  if (result.start_error) return result;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> own_environment;
  if (as.credentials) {
    for (const std::string& variable : as.credentials->environment)
      own_environment.push_back(const_cast<char*>(variable.c_str()));
    own_environment.push_back(nullptr);
  }
  char* const* environment = as.credentials ? own_environment.data() : environ;

  Pipe gate;
  Pipe report;
  flush_output();
  const pid_t pid = fork();
  if (pid < 0) {
    result.start_error = errno;
    return result;
  }
  if (pid == 0) run_held_child(path, args, environment, as.credentials, output_fd, gate, report);
  gate.close_end(0);
  report.close_end(1);
  {
    // The gate opens however before_program ends.
    struct Opener {
      Pipe& gate;
      ~Opener() { gate.close_end(1); }
    } opener{gate};
    if (before_program) before_program(pid);
  }
  int error = 0;
  ssize_t n;
  while ((n = read(report.ends[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n < 0) throw Failure("cannot learn whether " + result.program + " started: " + std::strerror(errno));
  if (n > 0) {
    // It ended without running the program; reaped here, as it is not left running.
    result.start_error = error ? error : EIO;
    wait_for(pid, result.program);
    return result;
  }
  result.pid = pid;
  return result;
}

std::optional<ProcessEnd> end_within(pid_t pid, const std::string& program, std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (const std::optional<int> status = reap(pid, program, WNOHANG)) return process_end(*status, program);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(END_POLL_INTERVAL, deadline - now));
  }
}

RunResult run_and_capture(const Argv& argv, std::string& output) {
  output.clear();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) < 0) throw Failure(std::string("cannot make a pipe: ") + std::strerror(errno));
  RunResult result{argv.at(0)};
  const pid_t pid = spawn(argv, {.stdout_fd = ends[1]}, result);
  close(ends[1]);  // the child's copy keeps the pipe open until it ends
  int read_error = 0;
  if (pid > 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(ends[0], buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        read_error = errno;
        break;
      }
    }
  }
  close(ends[0]);  // a child still writing then gets SIGPIPE rather than blocking
  if (pid > 0) result.status = wait_for(pid, result.program);
  if (read_error) throw Failure("cannot read the output of " + result.program + ": " + std::strerror(read_error));
  return result;
}

RunResult run_in_foreground(const Argv& argv) {
  const IgnoredWhileRunning interrupt(SIGINT);
  const IgnoredWhileRunning quit(SIGQUIT);
  return run(argv, {.default_interrupts = true}, true);
}

RunResult run_in_foreground_from(const Argv& argv, int input_fd, const OutputTaker& take_output) {
  const IgnoredWhileRunning interrupt(SIGINT);
  const IgnoredWhileRunning quit(SIGQUIT);
  if (!take_output) return run(argv, {.stdin_fd = input_fd, .default_interrupts = true}, true);

  Pipe output;
  RunResult result{argv.at(0)};
  const pid_t pid =
      spawn(argv, {.stdin_fd = input_fd, .stdout_fd = output.ends[1], .default_interrupts = true}, result);
  output.close_end(1);  // the child's copy keeps the pipe open until it ends
  if (pid <= 0) return result;
  result.pid = pid;
  // Waited for however the relay ends; the read end is closed first, so that
  // a program still writing is not left blocked.
  struct Reaper {
    Pipe& output;
    pid_t pid;
    bool done = false;
    ~Reaper() {
      if (done) return;
      output.close_end(0);
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  } reaper{output, pid};
  char buffer[65536];
  int read_error = 0;
  for (;;) {
    const ssize_t n = read(output.ends[0], buffer, sizeof buffer);
    if (n > 0) {
      take_output(std::string_view(buffer, static_cast<size_t>(n)));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read_error = errno;
      break;
    }
  }
  output.close_end(0);
  reaper.done = true;
  result.status = wait_for(pid, result.program);
  if (read_error) throw Failure("cannot read the output of " + result.program + ": " + std::strerror(read_error));
  return result;
}

RunResult run_shell(const std::string& line) { return run_in_foreground({SHELL, "-c", line}); }

std::string start_failure_reason(const RunResult& result) { return std::strerror(result.start_error); }

RunResult started(RunResult result) {
  if (result.start_error) throw Failure("cannot run " + result.program + ": " + start_failure_reason(result));
  return result;
}
