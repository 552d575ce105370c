#pragma once
#include <optional>
#include <string>

#include "control/launches.hpp"
#include "files.hpp"

// Root's own state under RUN_DIR (the launch records, the alerts sent, the
// locks of names): believed only in a real directory (not a symbolic link)
// owned by root that no one else can write to, and only from a regular file
// owned by root that no one else can write to. Nothing here prints.

// Opens the directory, a symbolic link at its end not followed; -1 with the
// reason in `reason` when it can't be opened or believed.
int open_root_directory(const std::string& dir, std::string& reason);

// Why a file open as `fd` (found at `path`) is not to be believed; nothing
// when it is.
std::optional<std::string> distrust_root_file(int fd, const std::string& path);

// Takes the lock of the file `file` in `dir`, creating the directory (mode
// 0700) and the file (0600) when missing: the lock, or one that holds
// nothing with the reason in `result`. Waits for a lock that another process
// holds as `wait` says; when it stays held, the result is `busy` and
// `holder` the process that held it last.
FileLock take_root_lock(const std::string& dir, const std::string& file, const LockWait& wait, RecordsResult& result,
                        std::optional<LockHolder>& holder);

// Opens (creating it, mode 0600, when missing) the file `file` in the
// directory open as `dir_fd`, never following a link and never blocking on
// what is there, and checks it as distrust_root_file does: the descriptor,
// or -1 with the reason in `reason`.
int open_root_file(int dir_fd, const std::string& dir, const std::string& file, std::string& reason);

// A file name for one registered name, whatever bytes it holds:
// PREFIX + the name's 64-bit FNV-1a hash in hexadecimal + SUFFIX. Two names
// with one hash share the file.
std::string name_file(const std::string& prefix, const std::string& name, const std::string& suffix);
