#pragma once
// Child processes for the tests that look at processes: only processes a
// test starts are ever ended or waited for.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// Both ends of a pipe, closed when it goes out of scope.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
  bool send(char c) const { return write(write_end, &c, 1) == 1; }
  // The next character, or '\0' when the other end is closed.
  char receive() const {
    char c = '\0';
    while (read(read_end, &c, 1) < 0 && errno == EINTR) {}
    return c;
  }
};

// A child that waits until `go` is closed and then exits. Only processes that
// a test starts are ever ended or waited for.
inline pid_t fork_waiting_child(Pipe& go) {
  const pid_t pid = fork();
  if (pid == 0) {
    go.close_write();
    go.receive();
    _exit(0);
  }
  go.close_read();
  return pid;
}

// Waits until the child has exited, leaving it a zombie (not reaped).
inline void wait_for_zombie(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
}

inline void reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}
