#include "control/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <linux/keyctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "console.hpp"
#include "file_io.hpp"
#include "failure.hpp"
#include "identity.hpp"

extern char** environ;

namespace {

constexpr const char* NULL_DEVICE = "/dev/null";
constexpr const char* SHELL = "/bin/sh";
// How often end_within looks whether a watched program has ended.
constexpr std::chrono::milliseconds END_POLL_INTERVAL{20};

// A pipe whose ends are closed when it goes out of scope, or earlier; none
// at all (both ends -1) when it is not wanted.
struct Pipe {
  int ends[2] = {-1, -1};
  explicit Pipe(bool wanted = true) {
    if (wanted && pipe2(ends, O_CLOEXEC) != 0)
      throw Failure(std::string("cannot make a pipe: ") + std::strerror(errno));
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

// How one program is started. Every stream is the tool's own unless given:
// a descriptor to put in its place, or the null device.
struct Spawn {
  int stdin_fd = -1;
  bool null_stdin = false;
  int stdout_fd = -1;
  bool null_stdout = false;
  bool stderr_as_stdout = false;  // standard error goes where standard output goes
  bool null_stderr = false;
  // SIGINT and SIGQUIT at their defaults, whatever the tool set for itself.
  bool default_interrupts = false;
  // A program that outlives the tool: a session of its own, no descriptor
  // but 0 to 2, every signal at its default and none blocked.
  bool detached = false;
  // The file to execute, open (O_PATH will do) and looked at by the caller;
  // -1: argv[0], looked up in PATH when it has no slash.
  int program_fd = -1;
  bool program_is_script = false;  // its interpreter opens it as /dev/fd/N
  const Credentials* credentials = nullptr;  // another user's rights, environment included
  int directory_fd = -1;     // the working directory, entered with the rights the program gets
  bool own_keyring = false;  // a new session keyring, in place of the tool's
  const BeforeProgram* before_program = nullptr;
  // Descriptors above 2, close-on-exec in the tool, that stay open for the
  // program at their numbers.
  const std::vector<int>* kept_fds = nullptr;
};

// The file that starting `program` executes, or the errno of why none could
// be: a missing file, or one that is not a regular file with execute
// permission. The same look as the kernel's, done first, so that nothing
// runs (before_program included) for a program that can't be started.
std::string executable_for(const std::string& program, int& error) {
  const std::optional<std::string> path = program_file(program);
  if (!path) {
    error = ENOENT;
    return "";
  }
  struct stat st;
  if (stat(path->c_str(), &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EACCES;
  } else if (faccessat(AT_FDCWD, path->c_str(), X_OK, AT_EACCESS) != 0) {
    error = errno;
  }
  return *path;
}

// Why the open file `fd` can't be executed (the errno), or 0: the same
// look, for a file the caller opened.
int not_executable(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  return faccessat(fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// In the new process, which has nothing to unwind: tells the tool why the
// program could not be run, and ends.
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

// The signals a program gets at their defaults although the tool may have
// set them otherwise for itself: an ignored signal stays ignored across exec.
int reset_signals(bool interrupts) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGCHLD, SIGXFSZ, SIGINT, SIGQUIT}) {
    if (!interrupts && (signal == SIGINT || signal == SIGQUIT)) continue;
    if (sigaction(signal, &action, nullptr) != 0) return errno;
  }
  return 0;
}

// Takes on the credentials for good: groups first, while the process may
// still change them, then the group and user IDs (real, effective and saved).
int switch_to(const Credentials& credentials) {
  if (setgroups(credentials.groups.size(), credentials.groups.data()) != 0) return errno;
  if (setresgid(credentials.gid, credentials.gid, credentials.gid) != 0) return errno;
  if (setresuid(credentials.uid, credentials.uid, credentials.uid) != 0) return errno;
  return 0;
}

// Leaves the session keyring it has for a new one, made with the IDs it
// has taken on, so that it is that user's (as pam_keyinit and systemd make
// it) and nothing of the tool's keyring stays within reach: 0, or the errno
// of why not. As systemd does, a kernel without keyrings, or one that keeps
// this process from keyrings altogether (a seccomp filter, which the
// program inherits), is no failure: there is no key to reach. Any other
// failure is, a full key quota included, as the tool's keyring would stay.
int join_own_keyring() {
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0) return 0;
  return errno == ENOSYS || errno == EPERM || errno == EACCES ? 0 : errno;
}

// A descriptor that setting up 0 to 2 leaves alone: itself when it is above
// them (or -1), else a close-on-exec copy above them (-1 when none can be made).
int above_standard(int fd) { return fd < 0 || fd > STDERR_FILENO ? fd : fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); }

// Puts `fd` (or the null device, opened for `flags`) at `target`. Opened
// without close-on-exec: it may land on the very number it is meant for,
// where dup2 changes nothing; any other copy goes at exec.
int place(int fd, bool null_device, int flags, int target) {
  if (fd < 0 && null_device && (fd = open(NULL_DEVICE, flags)) < 0) return errno;
  if (fd >= 0 && dup2(fd, target) < 0) return errno;
  return 0;
}

// The new process, from fork to exec. The tool's memory is a copy and it has
// one thread, so what it prepared is there to use; its streams are not
// touched.
[[noreturn]] void run_child(const Spawn& how, const char* path, char* const* args, char* const* environment,
                            const Pipe& gate, const Pipe& report) {
  // Its copies of the tool's ends: the gate's write end must go, or its read
  // would never see the end of the file.
  if (gate.ends[1] >= 0) close(gate.ends[1]);
  close(report.ends[0]);
  // A tool started with a standard stream closed has its pipes or the log
  // there: they are moved out of the way of the program's streams first.
  const int report_fd = above_standard(report.ends[1]);
  if (report_fd < 0) _exit(127);  // the tool learns of it as an ended start
  const int gate_fd = above_standard(gate.ends[0]);
  const int input = above_standard(how.stdin_fd);
  const int output = above_standard(how.stdout_fd);
  const int program = above_standard(how.program_fd);
  const int directory = above_standard(how.directory_fd);
  if ((gate.ends[0] >= 0 && gate_fd < 0) || (how.stdin_fd >= 0 && input < 0) || (how.stdout_fd >= 0 && output < 0) ||
      (how.program_fd >= 0 && program < 0) || (how.directory_fd >= 0 && directory < 0))
    fail_in_child(report_fd, errno);
  if (how.detached && setsid() < 0) fail_in_child(report_fd, errno);
  if (int error = place(input, how.null_stdin, O_RDONLY, STDIN_FILENO)) fail_in_child(report_fd, error);
  if (int error = place(output, how.null_stdout, O_WRONLY, STDOUT_FILENO)) fail_in_child(report_fd, error);
  if (how.stderr_as_stdout || how.null_stderr) {
    if (int error = place(how.null_stderr ? -1 : output, true, O_WRONLY, STDERR_FILENO)) fail_in_child(report_fd, error);
  }
  if (how.detached) {
    // Whatever else the tool holds or inherited (locks, terminals, sockets)
    // goes at exec; the gate and the report pipe are read and written before.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail_in_child(report_fd, errno);
    if (const int error = reset_signals()) fail_in_child(report_fd, error);
  } else if (const int error = reset_signals(how.default_interrupts)) {
    fail_in_child(report_fd, error);
  }
  if (gate_fd >= 0) {
    // End of file once the tool has closed its end, when the program may go
    // (or the tool has died meanwhile).
    char byte;
    while (read(gate_fd, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (how.credentials) {
    if (const int error = switch_to(*how.credentials)) fail_in_child(report_fd, error);
  }
  if (how.own_keyring) {
    if (const int error = join_own_keyring()) fail_in_child(report_fd, error);
  }
  if (directory >= 0 && fchdir(directory) != 0) fail_in_child(report_fd, errno);
  if (how.kept_fds) {
    for (const int fd : *how.kept_fds)
      if (fcntl(fd, F_SETFD, 0) != 0) fail_in_child(report_fd, errno);
  }
  if (program >= 0) {
    // A script's interpreter gets the file as /dev/fd/N: it stays open for
    // it. Any other program is loaded by the exec, and keeps nothing open.
    if (how.program_is_script && fcntl(program, F_SETFD, 0) != 0) fail_in_child(report_fd, errno);
    execveat(program, "", args, environment, AT_EMPTY_PATH);
  } else {
    execve(path, args, environment);
  }
  fail_in_child(report_fd, errno);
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

// The one way the tool starts a program: fork, set up the new process as
// `how` says, exec. A pipe closed on exec brings back the errno of a step
// that failed in the new process; with `before_program`, the new process
// waits at a gate (a pipe it reads until the tool closes the other end)
// while that runs. The result has the process id, or the start error.
RunResult spawn(const Argv& argv, const Spawn& how) {
  RunResult result{argv.at(0)};
  const std::string path = how.program_fd >= 0 ? std::string() : executable_for(argv[0], result.start_error);
  if (how.program_fd >= 0) result.start_error = not_executable(how.program_fd);
  if (result.start_error) return result;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> own_environment;
  if (how.credentials) {
    for (const std::string& variable : how.credentials->environment)
      own_environment.push_back(const_cast<char*>(variable.c_str()));
    own_environment.push_back(nullptr);
  }
  char* const* environment = how.credentials ? own_environment.data() : environ;

  Pipe gate(how.before_program != nullptr);
  Pipe report;
  flush_output();
  const pid_t pid = fork();
  if (pid < 0) {
    result.start_error = errno;
    return result;
  }
  if (pid == 0) run_child(how, path.c_str(), args.data(), environment, gate, report);
  report.close_end(1);
  if (how.before_program) {
    gate.close_end(0);
    // The gate opens however before_program ends.
    struct Opener {
      Pipe& gate;
      ~Opener() { gate.close_end(1); }
    } opener{gate};
    (*how.before_program)(pid);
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

// Hands what the program writes into `fd` to `take`, piece by piece, until
// it closes its end; the errno of a read that failed, else 0.
int relay(int fd, const OutputTaker& take) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      take(std::string_view(buffer, static_cast<size_t>(n)));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

// Starts the program with its standard output into a pipe, relays that to
// `take` and waits for the program. However the relay ends (`take` may
// throw), the read end is closed first, so that a program still writing
// gets SIGPIPE rather than blocking, and the program is waited for.
RunResult run_relaying(const Argv& argv, Spawn how, const OutputTaker& take) {
  Pipe output;
  how.stdout_fd = output.ends[1];
  RunResult result = spawn(argv, how);
  output.close_end(1);  // the child's copy keeps the pipe open until it ends
  if (!result.pid) return result;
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
  } reaper{output, result.pid};
  const int read_error = relay(output.ends[0], take);
  output.close_end(0);
  reaper.done = true;
  result.status = wait_for(result.pid, result.program);
  if (read_error) throw Failure("cannot read the output of " + result.program + ": " + std::strerror(read_error));
  return result;
}

RunResult run_waited(const Argv& argv, const Spawn& how) {
  RunResult result = spawn(argv, how);
  if (result.pid) result.status = wait_for(result.pid, result.program);
  return result;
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

}  // namespace

void set_signal_dispositions() {
  set_disposition(SIGCHLD, SIG_DFL);
  set_disposition(SIGXFSZ, SIG_IGN);
}

RunResult run_and_wait(const Argv& argv, Output output) {
  return run_waited(argv, {.null_stdout = output != Output::shown, .null_stderr = output == Output::silent});
}

RunResult run_and_capture(const Argv& argv, std::string& output) {
  output.clear();
  return run_relaying(argv, {}, [&output](std::string_view piece) { output.append(piece); });
}

RunResult start_unwaited(const Argv& argv, int output_fd, const BeforeProgram& before_program, const StartAs& as) {
  return spawn(argv, {.null_stdin = true,
                      .stdout_fd = output_fd,
                      .null_stdout = true,
                      .stderr_as_stdout = true,
                      .detached = true,
                      .program_fd = as.program_fd,
                      .program_is_script = as.program_is_script,
                      .credentials = as.credentials ? &*as.credentials : nullptr,
                      .directory_fd = as.directory_fd,
                      .own_keyring = as.own_keyring,
                      .before_program = before_program ? &before_program : nullptr});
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

RunResult run_with_input(const Argv& argv, std::string_view input, std::chrono::milliseconds bound, bool& timed_out) {
  timed_out = false;
  const int fd = memfd_create("zarv-input", MFD_CLOEXEC);
  if (fd < 0) throw Failure(std::string("cannot hold the input of ") + argv.at(0) + ": " + std::strerror(errno));
  const struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  int error = write_to(fd, input);
  if (!error && lseek(fd, 0, SEEK_SET) != 0) error = errno;
  if (error) throw Failure(std::string("cannot hold the input of ") + argv.at(0) + ": " + std::strerror(error));
  RunResult result = spawn(argv, {.stdin_fd = fd, .null_stdout = true});
  if (!result.pid) return result;
  if (const std::optional<ProcessEnd> end = end_within(result.pid, result.program, bound)) {
    result.status = end->by_signal ? 128 + end->number : end->number;
    return result;
  }
  timed_out = true;
  kill(result.pid, SIGKILL);
  result.status = wait_for(result.pid, result.program);
  return result;
}

RunResult run_on_texts(const std::vector<std::string_view>& texts,
                       const std::function<Argv(const std::vector<std::string>& paths)>& argv_for, std::string& output,
                       size_t limit) {
  struct Files {
    std::vector<int> fds;
    ~Files() {
      for (const int fd : fds) close(fd);
    }
  } files;
  std::vector<std::string> paths;
  for (const std::string_view text : texts) {
    int fd = memfd_create("zarv-text", MFD_CLOEXEC);
    // Above the standard streams, which the program gets in their places.
    if (fd >= 0 && fd <= STDERR_FILENO) {
      const int above = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      close(fd);
      fd = above;
    }
    if (fd < 0) throw Failure(std::string("cannot hold a text in memory: ") + std::strerror(errno));
    files.fds.push_back(fd);
    int error = write_to(fd, text);
    if (!error && lseek(fd, 0, SEEK_SET) != 0) error = errno;
    if (error) throw Failure(std::string("cannot hold a text in memory: ") + std::strerror(error));
    paths.push_back("/dev/fd/" + std::to_string(fd));
  }
  output.clear();
  const Spawn how{.null_stdin = true, .kept_fds = &files.fds};
  return run_relaying(argv_for(paths), how, [&output, limit](std::string_view piece) {
    if (output.size() < limit) output.append(piece.substr(0, limit - output.size()));
  });
}

RunResult run_in_foreground(const Argv& argv) {
  const IgnoredWhileRunning interrupt(SIGINT);
  const IgnoredWhileRunning quit(SIGQUIT);
  return run_waited(argv, {.default_interrupts = true});
}

RunResult run_in_foreground_from(const Argv& argv, int input_fd, const OutputTaker& take_output) {
  const IgnoredWhileRunning interrupt(SIGINT);
  const IgnoredWhileRunning quit(SIGQUIT);
  const Spawn how{.stdin_fd = input_fd, .default_interrupts = true};
  return take_output ? run_relaying(argv, how, take_output) : run_waited(argv, how);
}

RunResult run_shell(const std::string& line) { return run_in_foreground({SHELL, "-c", line}); }

std::string start_failure_reason(const RunResult& result) { return std::strerror(result.start_error); }

RunResult started(RunResult result) {
  if (result.start_error) throw Failure("cannot run " + result.program + ": " + start_failure_reason(result));
  return result;
}
