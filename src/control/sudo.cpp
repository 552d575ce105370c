#include "control/sudo.hpp"

namespace {

constexpr const char* SUDO = "sudo";
// The status sudo ends with when it does not run the program.
constexpr int SUDO_REFUSAL_STATUS = 1;

Argv through_sudo(const Argv& argv) {
  Argv command{SUDO};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

}  // namespace

bool sudo_refused(const Argv& argv, const RunResult& result) {
  if (result.start_error || result.status != SUDO_REFUSAL_STATUS) return false;
  // -n: never a prompt; -l with a command: whether the policy lets the
  // caller run exactly it, as the status says.
  Argv question{SUDO, "-n", "-l"};
  question.insert(question.end(), argv.begin(), argv.end());
  // A question that can't be asked leaves the program's status as the answer.
  const RunResult answer = run_and_wait(question, Output::silent);
  return answer.start_error == 0 && answer.status != 0;
}

AsRoot run_as_root(const Argv& argv, Output output) {
  AsRoot run{started(run_and_wait(through_sudo(argv), output))};
  run.refused = sudo_refused(argv, run.result);
  return run;
}

AsRoot run_as_root_in_foreground(const Argv& argv) {
  AsRoot run{run_in_foreground(through_sudo(argv))};
  run.refused = sudo_refused(argv, run.result);
  return run;
}
