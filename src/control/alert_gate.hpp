#pragma once
#include <chrono>
#include <optional>
#include <string>

// At most one alert per server in a while: a stamp per name in root's
// state directory (RUN_DIR; tests pass their own), believed as the launch
// records are (root_directory.hpp), taken and renewed under a lock so that
// two alerts at once send once. Under /run, the stamps go at boot. Nothing
// here prints.

struct AlertGate {
  enum class Outcome {
    open,     // no alert within the interval: this one goes, and is stamped
    recent,   // one went `sent_at` (seconds since the epoch): this one does not
    unknown,  // the stamps can't be used (`reason`): this one goes, unstamped
  };
  Outcome outcome = Outcome::open;
  std::optional<long long> sent_at;
  std::string reason;
};

// Whether an alert for `name` may go now, `interval` after the last one
// that went, and the stamp renewed when it may.
AlertGate pass_alert_gate(const std::string& dir, const std::string& name, std::chrono::seconds interval);
