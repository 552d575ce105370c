#pragma once
#include <functional>
#include <string>
#include <string_view>

// Hands a file's content to `take` piece by piece as it is read, so that a
// large file is never held whole; false when no file is there. Any other
// reason why it can't be read is an unhandled failure; whatever `take`
// throws ends the reading.
bool read_file_in_pieces(const std::string& path, const std::function<void(std::string_view)>& take);

// Whether the path names something, symbolic links followed; a path that
// can't be examined counts as missing.
bool exists_following_links(const std::string& path);

// Whether the path names a directory, symbolic links followed.
bool is_directory_following_links(const std::string& path);

// An open file descriptor, closed when it goes out of scope.
struct FileDescriptor {
  int fd;
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
};

// Opens a file for appending, creating it (mode 0644 less the umask) when
// missing; not opening it is an unhandled failure.
FileDescriptor open_for_append(const std::string& path);

// Writes the text to an open file: in one write(2) when the system takes it
// whole, as it does a line to a regular file opened for appending, so that
// no other writer's output lands inside it; the rest, if any, with further
// writes. 0 when all of it was written, else the errno of the write that
// failed.
int write_to(int fd, std::string_view text);

// Whether anything at all is at the path, a symbolic link there not
// followed: a link counts even when it leads nowhere or round in a loop.
// Only a path that does not exist gives false; any other reason why it
// can't be examined (an I/O error, no search permission) is an unhandled
// failure, so that nothing is taken for missing that may well be there.
bool exists_without_following(const std::string& path);

// Creates a directory and its missing parents; an existing one is fine.
void make_directories(const std::string& path);

// False when permissions keep this process from creating and replacing
// files in the directory, or, when it is missing, from creating it in its
// nearest existing parent (effective ids, as the kernel checks them). Any
// other obstacle (a read-only file system, a file in the directory's place)
// is left for the writing itself to report: true.
bool may_write_in(const std::string& directory);

// False when permissions keep this process from opening the file for
// writing; true otherwise, also when there is no file at the path.
bool may_write_file(const std::string& path);

// Replaces (or creates) a file so that readers see either the old content or
// the new one, never a mixture: the content goes to a temporary file in the
// same directory, which is synced and then renamed over the target. A
// symbolic link at the path is kept and the file it leads to (through any
// chain of links) is the one replaced. An existing file's permission bits
// (set-user-ID and set-group-ID included) and owner are kept; when the
// existing file can't be examined, that is an unhandled failure and nothing
// is written. On failure the target is untouched and the temporary file is
// removed. Only for paths whose links the tool's own user placed.
void write_file_atomically(const std::string& path, std::string_view content);

// Creates a new file the same way, complete at once, but puts it in place
// only if nothing is at the path by then (a symbolic link included);
// otherwise that is an unhandled failure and what is there is left alone.
void create_file_atomically(const std::string& path, std::string_view content);

// Removes what write_file_atomically leaves behind when the process is
// killed while writing: regular files of the tool's own user beside the
// file it replaces for `path`, named like its temporary files, and nothing
// else. Only for a caller that knows no other write of `path` is under way.
// This is housekeeping: a file that can't be removed stays, and the caller
// carries on.
void remove_stale_temporaries(const std::string& path);

// What write_in_private_directory did.
enum class PrivateWrite {
  written,
  missing,          // no directory at the path's directory part: nothing written
  not_a_directory,  // a symbolic link or another file in the directory's place: nothing written
  shared,           // the directory belongs to another user than root and this process's, or its
                    // group or others may write in it: nothing written
};

// Replaces (or creates) the file at `path` the way write_file_atomically
// does (a temporary file beside it, synced, then renamed over it; readers
// see the old content or the new, never a part), mode 0644, for a directory
// that other users can reach: the directory is opened without following a
// link in its own place, and written in only when nobody else can create,
// rename or remove what is in it (its owner root or this process's user,
// no write permission for group or others). Then its entries are the ones
// this process made. The temporary file's name begins with a dot and ends
// in `.tmp`. Failing to open the directory for another reason, or to write,
// sync or rename, is an unhandled failure; the temporary file is removed.
PrivateWrite write_in_private_directory(const std::string& path, std::string_view content);
