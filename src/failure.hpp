#pragma once
#include <stdexcept>

// An unhandled failure: the command stops, main prints the reason on standard
// error and the process ends with status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
