#pragma once
#include <optional>
#include <string>
#include <vector>

// The only place where the tool starts other programs. Programs are given as
// argument vectors (a bare first word is looked up in PATH); no shell takes
// part except in run_shell. Everything printed so far is flushed first.

using Argv = std::vector<std::string>;

// Why a program could not be started, in the system's words.
struct StartFailure {
  std::string reason;
};

// Runs the program with the tool's streams (standard output optionally sent
// to the null device) and waits for it. Returns its exit status, or 128 plus
// the signal number when a signal ended it. Not starting is an unhandled
// failure.
int run_and_wait(const Argv& argv, bool discard_stdout = false);

// Starts the program with standard output and standard error on the null
// device, and leaves it running. Not starting is an unhandled failure.
void start_unwaited(const Argv& argv);

// Runs the program on the tool's terminal and waits for it. Meanwhile the
// tool ignores SIGINT and SIGQUIT, which the program gets with their default
// handling, so Ctrl+C ends only the program.
std::optional<StartFailure> run_in_foreground(const Argv& argv);

// run_in_foreground of `/bin/sh -c line`; only for fixed lines, never data.
std::optional<StartFailure> run_shell(const std::string& line);

// The one-line diagnostic for a program that could not be started, for
// callers that have nothing more specific to say.
void report_start_failure(const std::string& program, const StartFailure& failure);

