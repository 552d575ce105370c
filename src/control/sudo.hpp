#pragma once
#include "control/runner.hpp"

// The programs that need root's rights, run through sudo, and how sudo's
// own refusal to run one is told from the program's failure.
//
// sudo ends with the program's own status when it ran the program, and
// with status 1 when it did not (no rule for the caller, a wrong password,
// no terminal to ask for one on). A program can end with 1 as well, so only
// then is sudo asked, without prompting (`sudo -n -l PROGRAM ARGS...`),
// whether it would run that very command line for the caller now: it would
// when the caller has the right and has just authenticated (or needs no
// password), and the program itself failed; it would not when sudo refused.

// How a program run through sudo went.
struct AsRoot {
  RunResult result;      // sudo's: the program's status when sudo ran it
  bool refused = false;  // sudo itself did not run it: root's rights are needed
};

// `sudo ARGV...` with run_and_wait; not starting sudo is an unhandled
// failure.
AsRoot run_as_root(const Argv& argv, Output output = Output::shown);

// `sudo ARGV...` with run_in_foreground; result.start_error tells when sudo
// could not be started.
AsRoot run_as_root_in_foreground(const Argv& argv);

// Whether `sudo ARGV...`, which ended with `result`, was refused by sudo
// itself: asks sudo (its answer on neither stream) only when the status is
// sudo's own, 1.
bool sudo_refused(const Argv& argv, const RunResult& result);
