// A child program whose standard input and output are pipes to this
// process; its standard error is ours, so its diagnostics reach the user.
//
// No child outlives us: dropping the handle kills (SIGKILL) and reaps it, and
// the kernel kills it when this process dies. The kernel's parent-death
// signal follows the thread that forked, not the process, so every child is
// forked by one spawner thread that lives as long as the process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_ops.h"

namespace zev {

struct ChildCommand {
  std::string program;  // without a slash: looked up on the child's PATH
  std::vector<std::string> args;
  // Set over the inherited environment, replacing a variable of the same name.
  std::vector<std::pair<std::string, std::string>> env;
};

class ChildProcess {
 public:
  // Forks and executes `command`. Fails with op "spawn" (path: the program)
  // when the program cannot be found or executed, or the pipes cannot be
  // made; nothing is left running then. Blocks for the fork and exec only.
  // Writes to a child that has gone fail with EPIPE: SIGPIPE is ignored from
  // the first spawn on.
  static SysResult<std::unique_ptr<ChildProcess>> spawn(const ChildCommand& command);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The write end of the child's standard input; -1 once closed.
  int stdin_fd() const { return stdin_fd_; }
  // The read end of the child's standard output.
  int stdout_fd() const { return stdout_fd_; }
  void close_stdin();

  // The exit code (128 + signal when a signal ended it) once the child has
  // ended; nothing while it runs. Reaps it the first time.
  std::optional<int> try_wait();
  // Kills the child if it still runs and reaps it; its exit code.
  int kill_and_wait();

 private:
  ChildProcess(pid_t pid, int stdin_fd, int stdout_fd) : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {}

  pid_t pid_;
  int stdin_fd_;
  int stdout_fd_;
  std::optional<int> exit_code_;
};

// The file `program` names: itself when it holds a slash, else the first
// executable regular file of that name in the colon-separated `path_list`
// (an empty entry is the current directory). Nothing when none is found.
std::optional<std::string> find_program(const std::string& program, const std::string& path_list);

}  // namespace zev
