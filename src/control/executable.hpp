#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "file_io.hpp"

// The file that starting a program executes, opened once along its way, and
// every user besides root who could have changed what that way leads to.
// Starting the opened file, not its path again, runs what was looked at.

// A step on the way to a program that someone other than root can change:
// a directory that a name is taken from (its owner, or with group or other
// write and no sticky bit anyone, may put something else under that name;
// with the sticky bit, others may only add names of their own and replace
// their own entries, so a directory of theirs in it counts as theirs), a
// symbolic link (its owner) or a file (the program, or an interpreter that
// a "#!" line names: its owner, or with group or other write anyone, may
// rewrite it).
struct ChangeableStep {
  std::string path;     // as walked: links' targets in place of the links, from "/"
  uid_t owner = 0;      // its owner, who can change it unless that is root
  bool others = false;  // users besides its owner can change it too
  bool operator==(const ChangeableStep&) const = default;
};

// What open_executable found.
struct OpenedExecutable {
  int error = 0;  // why nothing could be opened (errno); nothing else is then set
  // The program's file, opened with O_PATH: a regular file.
  std::shared_ptr<const FileDescriptor> file;
  // The directory that holds the last name of the path as given (a link
  // there not followed), opened with O_PATH: where the program's own files are.
  std::shared_ptr<const FileDescriptor> directory;
  // A "#!" script: the kernel hands its interpreter the file as /dev/fd/N,
  // which must stay open across the exec.
  bool script = false;
  // A "#!" line names its interpreter by a relative path, which the kernel
  // takes from whatever directory the program starts in: that interpreter,
  // as written, and the script. Nothing of it is walked.
  std::string relative_interpreter;
  std::string relative_interpreter_of;
  // Every step on the way that a user other than root can change, in the
  // order walked: the directories from "/" (for a relative path, through
  // the current directory), each link and where it leads (".." going back
  // to the directory it came from, as the kernel takes it), the file, and
  // then the same for the interpreters that "#!" lines name.
  std::vector<ChangeableStep> changeable;
};

// Finds the file that starting `program` executes (program_file: looked up
// in PATH when it has no slash) and opens it, walking from "/" one name at a
// time without following a link but by reading it, and notes who can change
// each step. Only what the walk opened is looked at: a step replaced
// meanwhile is not reached again by its name. A script's interpreters
// (its "#!" line, up to the kernel's depth) are walked the same way.
OpenedExecutable open_executable(const std::string& program);
