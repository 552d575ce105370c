#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The only place where the tool starts other programs or changes signal
// dispositions. Programs are given as argument vectors (a bare first word is
// looked up in PATH); no shell takes part except in run_shell. Everything
// printed so far is flushed before a program starts.

using Argv = std::vector<std::string>;

// How running a program went: it could not be started (start_error is the
// errno that prevented it), or it ran and ended with `status` (its exit
// status, or 128 plus the number of the signal that ended it). A program that
// is not waited for has status 0 once started. `pid` is the process id it
// was started with (0 when it was not).
struct RunResult {
  std::string program;
  int start_error = 0;
  int status = 0;
  pid_t pid = 0;
};

// Sets the signal dispositions that the tool relies on, whatever it
// inherited; called once, first thing. SIGCHLD goes back to its default:
// left ignored, finished children would be reaped by the system and could
// not be waited for. SIGXFSZ is ignored, so that a write beyond the
// file-size limit (ulimit -f) fails with EFBIG, an error that is reported,
// instead of killing the tool midway. Programs that the tool starts get both
// at their defaults.
void set_signal_dispositions();

// Where a waited-for program's standard output goes: the tool's, or the
// null device; `silent` sends its standard error there too, for a program
// asked a question that its status answers.
enum class Output { shown, discarded, silent };

// Runs the program with the tool's streams and waits for it. For this and
// the other waiting operations, not learning how the program ended is an
// unhandled failure.
RunResult run_and_wait(const Argv& argv, Output output = Output::shown);

// Runs the program and waits for it, with its standard output read into
// `output` instead of shown (standard error stays the tool's). For programs
// whose output is meant for programs, such as `systemctl show`.
RunResult run_and_capture(const Argv& argv, std::string& output);

// Runs the program with `input` as the whole of its standard input (from a
// file in memory, so that nothing blocks on a reader) and its standard
// output discarded, and waits for it for at most `bound`: one still running
// then is killed (SIGKILL) and waited for, and `timed_out` is set. For
// programs that take a message on standard input, such as sendmail.
RunResult run_with_input(const Argv& argv, std::string_view input, std::chrono::milliseconds bound, bool& timed_out);

// Runs the program on texts that the tool holds and waits for it, with at
// most `limit` bytes of its standard output read into `output` (the rest is
// read and dropped; standard error stays the tool's). Each text is a file in
// memory that the program reads as the path `argv_for` is given for it
// (/dev/fd/N, in the order of `texts`), and its standard input is the null
// device. For programs that compare texts, such as `diff`: nothing is
// written to disk, and nobody can put anything else at those paths.
RunResult run_on_texts(const std::vector<std::string_view>& texts,
                       const std::function<Argv(const std::vector<std::string>& paths)>& argv_for, std::string& output,
                       size_t limit);

// What runs in the tool when a program that start_unwaited starts has its
// process, before that process runs the program: given its process id.
using BeforeProgram = std::function<void(pid_t pid)>;

// Another user's rights for a program that start_unwaited starts: its user,
// primary group and every group of the account, and the environment it
// gets in place of the tool's.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<std::string> environment;  // NAME=VALUE
};

// How start_unwaited starts a program: the file it executes and whose
// rights it gets, with what goes with them. Nothing given: argv[0] (looked
// up in PATH when it has no slash) with the tool's own rights, environment,
// working directory and keyrings.
struct StartAs {
  // The file to execute, open (O_PATH will do): that very file runs, not
  // whatever its path leads to by then. A script (`program_is_script`) gets
  // it to its interpreter as /dev/fd/N, which stays open for it.
  int program_fd = -1;
  bool program_is_script = false;
  std::optional<Credentials> credentials;
  // The working directory, entered once the credentials are taken on, so
  // that their rights decide whether it may be.
  int directory_fd = -1;
  // A session keyring of its own, the user's, instead of the tool's (as
  // pam_keyinit and systemd's KeyringMode=private give).
  bool own_keyring = false;
};

// Starts the program in a new session (its own process group, without a
// controlling terminal) and leaves it running. It starts clean, whatever
// the tool inherited: standard input from the null device, no descriptor
// open but 0 to 2, no signal blocked and every signal at its default. Its
// standard output and standard error go to `output_fd` when one is given,
// else to the null device. The new process waits until `before_program`,
// when given, has returned (or thrown) before it runs the program, so that
// whatever that writes to `output_fd` comes before anything the program
// writes. A program found missing or not executable is not started and
// `before_program` does not run; one that fails later (exec refusing its
// format, the switch to `as.credentials`, the keyring or the working
// directory refused) has had it run. Every step in the new process is
// checked; the errno of one that failed is the start error.
RunResult start_unwaited(const Argv& argv, int output_fd = -1, const BeforeProgram& before_program = {},
                         const StartAs& as = {});

// How a process ended: the status it exited with, or the signal that killed
// it.
struct ProcessEnd {
  bool by_signal = false;
  int number = 0;  // the exit status, or the signal's number
  bool operator==(const ProcessEnd&) const = default;
};

// Watches a program that start_unwaited started in this run for `duration`:
// how it ended when it ended by then (it is then waited for, and gone), else
// nothing, and it keeps running. Not learning whether it ended is an
// unhandled failure.
std::optional<ProcessEnd> end_within(pid_t pid, const std::string& program, std::chrono::milliseconds duration);

// Runs the program on the tool's terminal and waits for it. Meanwhile the
// tool ignores SIGINT and SIGQUIT, which the program gets with their default
// handling, so Ctrl+C ends only the program.
RunResult run_in_foreground(const Argv& argv);

// Takes what a program writes, piece by piece, as it comes.
using OutputTaker = std::function<void(std::string_view piece)>;

// run_in_foreground with the program's standard input read from `input_fd`
// (an open file, which the program shares); when `take_output` is given, the
// program's standard output comes through a pipe and each piece of it is
// handed to `take_output` as it arrives, until the program closes it. When
// `take_output` throws, the pipe is closed (a program still writing gets
// SIGPIPE), the program is waited for, and the exception goes on.
RunResult run_in_foreground_from(const Argv& argv, int input_fd, const OutputTaker& take_output = {});

// run_in_foreground of `/bin/sh -c line`; only for fixed lines, never data.
RunResult run_shell(const std::string& line);

// How each outcome reaches the user. A program that had to start and could
// not is an unhandled failure: `started` returns the result when it did
// start, and throws otherwise.
RunResult started(RunResult result);

// The system's words for why the program could not be started.
std::string start_failure_reason(const RunResult& result);
