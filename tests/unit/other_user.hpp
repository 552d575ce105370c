#pragma once
// The other user of the tests that give files away or act as someone else:
// "nobody" on Debian. And a check of a set-up step's system call.
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "identity.hpp"

inline constexpr uid_t OTHER_UID = 65534;
inline constexpr gid_t OTHER_GID = 65534;

inline const Account OTHER{"nobody", OTHER_UID, OTHER_GID, {OTHER_GID}};

// Throws, naming the step and errno, when a set-up step failed.
inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}
