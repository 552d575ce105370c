#pragma once
#include <optional>
#include <string>
#include <vector>

#include "control/systemd.hpp"

// What systemd says of a server unit that it gave up on: the unit is
// `failed`, with systemd's Result= (start-limit-hit, exit-code, signal,
// core-dump, timeout...), how its main process last ended and how many
// automatic restarts came before. A failed unit refuses `systemctl start`
// and `restart` until `systemctl reset-failed`, which start and restart run
// first. Nothing here prints.

// The properties unit_failure and the alerts read.
extern const std::vector<std::string> FAILURE_KEYS;

struct UnitFailure {
  std::string result;                 // Result= as shown; empty when systemd left it out
  std::optional<ProcessEnd> end;      // of the main process, when known
  std::optional<long long> restarts;  // NRestarts
};

// The failure of a unit whose properties (at least FAILURE_KEYS) were shown;
// nothing while the unit is not `failed`.
std::optional<UnitFailure> unit_failure(const UnitProperties& properties);

// What an alert tells of a failure: systemd's words, as the handler of
// OnFailure= gets them ($MONITOR_SERVICE_RESULT, $MONITOR_EXIT_CODE,
// $MONITOR_EXIT_STATUS, $MONITOR_INVOCATION_ID, for the unit named in
// $MONITOR_UNIT, from systemd 251 on), else as `systemctl show` has them.
// Empty strings and no restarts where neither tells.
struct FailureReport {
  std::string result;         // exit-code, signal, start-limit-hit...
  std::string exit_code;      // exited, killed, dumped
  std::string exit_status;    // the exit status ("3"), or the signal's name without SIG ("SEGV")
  std::string invocation_id;  // of the run that failed: journalctl _SYSTEMD_INVOCATION_ID=...
  std::optional<long long> restarts;
  bool from_monitor = false;  // the handler's environment gave result and status
};

// The report for `unit` from the environment (`monitor`: NAME=VALUE
// strings; only used when MONITOR_UNIT names this unit) and what
// `systemctl show` gave (FAILURE_KEYS and InvocationID; empty when it
// failed), which alone tells the restarts.
FailureReport failure_report(const std::string& unit, const std::vector<std::string>& monitor,
                             const UnitProperties& shown);

// The signal's name without SIG ("SEGV"), as systemd writes it; the number
// when the system has no name for it.
std::string signal_name(int number);
