// Runs a program to completion for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zev::test {

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

// Whether `err` holds a sanitizer's report (AddressSanitizer, LeakSanitizer,
// ThreadSanitizer, UndefinedBehaviorSanitizer): a child that reports one
// fails the test that ran it, whatever it exited with.
bool holds_sanitizer_report(std::string_view err);

// `env` entries replace or add variables; a nullopt value removes one.
// A sanitizer report on the program's standard error fails the test.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          const std::map<std::string, std::optional<std::string>>& env = {});

// HOME and the XDG base directories (config, data, state, cache) under
// `home`, so that a command under test never reads or writes the real
// user's files.
std::map<std::string, std::optional<std::string>> scratch_user_env(const std::string& home);

// Makes `env` run a child whose resident size a test bounds with a small
// sanitizer quarantine. Under AddressSanitizer freed memory waits there (up
// to 256 MiB by default) and counts as resident; a small quarantine leaves
// what the program itself holds. Other builds ignore the setting.
void bound_sanitizer_quarantine(std::map<std::string, std::optional<std::string>>& env);

// The exit code and the peak resident size (KiB) of one `zev-edev` run,
// measured by a parent of its own so no earlier child counts. Its standard
// output is dropped.
std::pair<int, long> run_measured(const std::vector<std::string>& args,
                                  const std::map<std::string, std::optional<std::string>>& env);

// The peak resident size (KiB) of `zev-edev version`: what the program holds
// before it does any work, its relocated data and, under AddressSanitizer,
// the sanitizer's own tables (about 240 MiB). A bound on what a command makes
// the program hold counts from here.
long startup_peak_kib(const std::map<std::string, std::optional<std::string>>& env);

// Peak resident KiB per KiB the program itself touches, in this build: 1
// without a sanitizer. A sanitizer adds shadow memory for every byte the
// program touches (about four times its size under ThreadSanitizer), so there
// the factor is measured on a child of this build that touches 64 MiB,
// against one that touches none, both measured as `run_measured` measures.
// A resident bound divided by it is a bound on the program's own memory.
double touched_memory_factor(const std::map<std::string, std::optional<std::string>>& env);

// Runs with standard output a pipe whose reader has already gone.
ProcessResult run_with_closed_stdout(const std::vector<std::string>& argv);

// How a ChildProcess is started.
struct ChildOptions {
  // Standard error kept for the test to print (a chatty child's log, shown
  // on failure) instead of passed on to the test's as it comes.
  bool keep_errors = false;
  // A process group of its own, for a child the test stops: when the test's
  // group is orphaned while one of its members is stopped (the shell that
  // started the run exits), the kernel hangs up every member, and the
  // stopped child dies of it without a word.
  bool own_process_group = false;
};

// A program running beside the test: its standard input and output are pipes
// to the test, its standard error is passed on to the test's or kept.
// Destroying it closes its input and reaps it, killing it when it does not
// end by itself. A sanitizer report on its standard error, or an end by a
// crash signal the test did not see through wait_exit, fails the test.
class ChildProcess {
 public:
  // `env` as for run_process.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::map<std::string, std::optional<std::string>>& env = {},
                        ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads output lines until one equals `line`; false at end of output.
  bool wait_for_line(const std::string& line);
  // The next output line; nothing at end of output.
  std::optional<std::string> read_line();
  void write_input(const std::string& text);
  void close_input();
  void send_signal(int signo);
  // Stops it and returns once every thread has stopped: after kill() alone
  // its other threads run on until the kernel reaches each of them, long
  // enough on a loaded machine to answer one more request. False when it
  // has ended instead.
  bool stop();
  // The exit code (128 + signal when killed by one), or nothing when it is
  // still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // What it wrote to standard error so far, when kept: the last
  // kKeptErrorBytes of it.
  std::string kept_errors() const;

  static constexpr size_t kKeptErrorBytes = 8u << 20;

 private:
  // Ends the passing on of standard error once the child was reaped, after
  // what it wrote before its end; checks it.
  void finish_errors();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  std::optional<int> exit_code_;
  std::string command_;  // for failure messages
  int errors_from_child_ = -1;
  std::thread errors_;
  std::atomic<bool> reaped_{false};
  std::atomic<bool> sanitizer_report_{false};
  bool keep_errors_ = false;
  mutable std::mutex kept_mu_;
  std::string kept_;
};

}  // namespace zev::test
