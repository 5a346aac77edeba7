/*
 * Runs programs as children of the test process and reports how they ended, what they printed and,
 * through a small Python parent, how much memory they held. The calls that run a program to its
 * end collect output in scratch files and read them once the child is reaped, while ChildProcess
 * talks over pipes to a child that keeps running. There a second thread drains standard error
 * while the test writes input, reads lines and waits. A child can be reaped only once, so stop and
 * wait_exit store the exit code they collect, and the destructor settles standard error after the
 * reaping.
 */
#include "cli/process_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/build_paths.h"
#include "support/sanitized_build.h"
#include "support/temp_dir.h"

extern char** environ;

namespace zev::test {

namespace {

// Reads to end of file. An error other than EINTR ends the loop just as the end does, so a
// descriptor of -1 from a failed open gives an empty string.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// This process's environment with `env` applied.
std::vector<std::string> merged_environment(const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string k = kv.substr(0, kv.find('='));
    // Names in `env` are left out here whether they carry a value or not; the loop below adds back
    // those with one. So a replaced variable appears once and a nullopt one not at all.
    if (env.count(k) == 0) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (v) envs.push_back(k + "=" + *v);
  }
  return envs;
}

}  // namespace

bool holds_sanitizer_report(std::string_view err) {
  // The longest mark has 35 characters. The reader thread in ChildProcess carries 64 bytes from
  // one read to the next, so a mark of more than 65 characters could be missed when cut in two.
  static constexpr std::string_view kMarks[] = {
      "ERROR: AddressSanitizer",  "SUMMARY: AddressSanitizer", "ERROR: LeakSanitizer",
      "WARNING: ThreadSanitizer", "SUMMARY: ThreadSanitizer",  "SUMMARY: UndefinedBehaviorSanitizer",
  };
  for (std::string_view m : kMarks) {
    if (err.find(m) != std::string_view::npos) return true;
  }
  return false;
}

std::map<std::string, std::optional<std::string>> scratch_user_env(const std::string& home) {
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_DATA_HOME", home + "/.local/share"},
          {"XDG_STATE_HOME", home + "/.local/state"},
          {"XDG_CACHE_HOME", home + "/.cache"}};
}

void bound_sanitizer_quarantine(std::map<std::string, std::optional<std::string>>& env) {
  std::string options;
  if (auto it = env.find("ASAN_OPTIONS"); it != env.end()) {
    // An entry in `env` wins over the inherited variable, since it is what the child will see; a
    // nullopt entry counts as no options.
    options = it->second.value_or("");
  } else if (const char* inherited = std::getenv("ASAN_OPTIONS")) {
    options = inherited;
  }
  if (!options.empty()) options += ':';
  // Put last because the sanitizer lets a later setting of a flag override an earlier one:
  // "detect_leaks=0" becomes "detect_leaks=0:quarantine_size_mb=4:..." and keeps its own choice.
  env["ASAN_OPTIONS"] = options + "quarantine_size_mb=4:thread_local_quarantine_size_kb=256";
}

namespace {

// RUSAGE_CHILDREN covers the children a process has waited for, so a fresh Python process with
// this program as its one child reports that program's peak alone. Python gives a death by signal
// as a negative number, so SIGKILL reads -9 here and not 137.
std::pair<int, long> run_measured_program(const std::string& program, const std::vector<std::string>& args,
                                          const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> argv = {ZEV_SYSTEM_PYTHON, "-c",
                                   "import resource, subprocess, sys\n"
                                   "r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)\n"
                                   "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n",
                                   program};
  for (const auto& a : args) argv.push_back(a);
  auto r = run_process(argv, {}, env);
  // Both stay -1 when the Python parent printed no numbers to parse.
  int code = -1;
  long kib = -1;
  std::sscanf(r.out.c_str(), "%d %ld", &code, &kib);
  return {code, kib};
}

}  // namespace

std::pair<int, long> run_measured(const std::vector<std::string>& args,
                                  const std::map<std::string, std::optional<std::string>>& env) {
  return run_measured_program(ZEV_EDEV_BINARY, args, env);
}

long startup_peak_kib(const std::map<std::string, std::optional<std::string>>& env) {
  return run_measured({"version"}, env).second;
}

double touched_memory_factor(const std::map<std::string, std::optional<std::string>>& env) {
  if (!testing::sanitized_build()) return 1.0;
  constexpr long kTouchedMib = 64;
  const long none = run_measured_program(ZEV_CLI_CHILD, {"touch", "0"}, env).second;
  const long touched = run_measured_program(ZEV_CLI_CHILD, {"touch", std::to_string(kTouchedMib)}, env).second;
  // Subtracting the idle child removes the fixed cost of the runtime. With 20000 KiB idle and
  // 282144 KiB touched, 262144 / 65536 gives 4.0. The floor of 1.0 keeps noise from yielding a
  // factor below the plain build's.
  return std::max(1.0, static_cast<double>(touched - none) / static_cast<double>(kTouchedMib * 1024));
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::optional<std::string>>& env) {
  // Output goes through files so large outputs never dead-lock on pipes.
  testing::TempDir scratch;
  const std::string in_path = scratch / "in", out_path = scratch / "out", err_path = scratch / "err";
  {
    // The inner block closes the stream, and so flushes it, before the fork; the child would
    // otherwise open a file still lacking its input.
    std::ofstream f(in_path, std::ios::binary);
    f << input;
  }
  const std::vector<std::string> envs = merged_environment(env);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int er = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(er, 2);
    std::vector<char*> av, ev;
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const std::string& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    // A bare program name is looked up in the PATH of the test process, not in the one passed
    // through `env`.
    execvpe(av[0], av.data(), ev.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  int fo = open(out_path.c_str(), O_RDONLY);
  r.out = read_all(fo);
  close(fo);
  int fe = open(err_path.c_str(), O_RDONLY);
  r.err = read_all(fe);
  close(fe);
  if (holds_sanitizer_report(r.err)) {
    ADD_FAILURE() << argv.at(0) << " reported a sanitizer error (exit " << r.exit_code << "):\n" << r.err;
  }
  return r;
}

ProcessResult run_with_closed_stdout(const std::vector<std::string>& argv) {
  testing::TempDir scratch;
  const std::string err_path = scratch / "err";
  pid_t pid = fork();
  if (pid == 0) {
    int fds[2];
    // 126 marks a failed pipe, apart from the 127 of a failed exec below.
    if (pipe(fds) != 0) _exit(126);
    close(fds[0]);
    dup2(fds[1], 1);
    int er = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(er, 2);
    std::vector<char*> av;
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  int fe = open(err_path.c_str(), O_RDONLY);
  r.err = read_all(fe);
  close(fe);
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env, ChildOptions options) {
  for (const std::string& a : argv) command_ += (command_.empty() ? "" : " ") + a;
  int in[2], out[2], errs[2];
  // Close-on-exec keeps these ends out of other children. One that inherited the write end of `in`
  // would keep this child from seeing end of input. The dup2 copies on 0 to 2 do not carry the
  // flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(errs, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errs[1], 2);
  std::vector<char*> av;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  // The child starts with the default signal mask and dispositions, whatever
  // the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  const std::vector<std::string> envs = merged_environment(env);
  std::vector<char*> ev;
  for (const std::string& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  // The pid_ > 0 checks in the other methods rely on this -1: passed to kill, it would signal all
  // processes the test may reach.
  if (posix_spawn(&pid_, av[0], &fa, &attr, av.data(), ev.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends must be closed here, or the test's own copies would keep read_line from
  // reaching end of output and write_input from getting EPIPE.
  close(in[0]);
  close(out[1]);
  close(errs[1]);
  errors_from_child_ = errs[0];
  ::fcntl(errors_from_child_, F_SETFL, ::fcntl(errors_from_child_, F_GETFL) | O_NONBLOCK);
  // Passed on as it comes, so the child never blocks on a full pipe; a
  // descendant that keeps the pipe open past the child's end is not waited for.
  keep_errors_ = options.keep_errors;
  errors_ = std::thread([this, keep = keep_errors_] {
    std::string tail;
    char buf[4096];
    for (;;) {
      // Loaded before the read on purpose: if the child was already reaped, all it wrote is in the
      // pipe, so a read that then finds nothing proves the pipe drained. Loaded afterwards, last
      // words could be lost.
      const bool last = reaped_.load();
      pollfd p{errors_from_child_, POLLIN, 0};
      // The 50 ms timeout is what lets a quiet thread notice reaped_; after that the poll is
      // skipped and the non-blocking reads empty the pipe.
      if (!last && ::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(errors_from_child_, buf, sizeof buf);
      if (n > 0) {
        if (keep) {
          std::lock_guard lock(kept_mu_);
          kept_.append(buf, static_cast<size_t>(n));
          if (kept_.size() > kKeptErrorBytes) kept_.erase(0, kept_.size() - kKeptErrorBytes);
        } else {
          (void)!::write(STDERR_FILENO, buf, static_cast<size_t>(n));
        }
        tail.append(buf, static_cast<size_t>(n));
        if (holds_sanitizer_report(tail)) sanitizer_report_ = true;
        // Enough kept to find a mark cut across two reads.
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        continue;
      }
      if (n == 0 || last || (errno != EAGAIN && errno != EINTR)) return;
    }
  });
  to_child_ = in[1];
  from_child_ = out[0];
}

ChildProcess::~ChildProcess() {
  close_input();
  // Noted before wait_exit below can fill exit_code_, to tell an end the test already collected
  // from one first found here.
  const bool seen = exit_code_.has_value();
  if (pid_ > 0 && !wait_exit(std::chrono::seconds(20))) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  } else if (pid_ > 0 && !seen && exit_code_) {
    // A crash at exit (a freed object reached after main returned) is a
    // failure even where the test does not look at how the child ended.
    const int code = *exit_code_;
    // Other signals, such as the SIGTERM a test sends to stop a child, are no failure. SIGSEGV is
    // 11, so it shows as 139.
    if (code == 128 + SIGSEGV || code == 128 + SIGABRT || code == 128 + SIGBUS || code == 128 + SIGILL ||
        code == 128 + SIGFPE) {
      ADD_FAILURE() << command_ << " ended by signal " << code - 128;
    }
  }
  finish_errors();
  if (from_child_ >= 0) close(from_child_);
}

void ChildProcess::finish_errors() {
  // The order matters: the flag lets the thread end, the join waits for its last read, and only
  // then may the descriptor it uses be closed.
  reaped_ = true;
  if (errors_.joinable()) errors_.join();
  if (errors_from_child_ >= 0) close(errors_from_child_);
  errors_from_child_ = -1;
  if (!sanitizer_report_.load()) return;
  if (keep_errors_) {
    ADD_FAILURE() << command_ << " reported a sanitizer error:\n" << kept_errors();
  } else {
    ADD_FAILURE() << command_ << " reported a sanitizer error (see its standard error above)";
  }
}

std::string ChildProcess::kept_errors() const {
  std::lock_guard lock(kept_mu_);
  return kept_;
}

// Lines read before the match are dropped, and the wait has no time limit.
bool ChildProcess::wait_for_line(const std::string& line) {
  for (;;) {
    std::optional<std::string> got = read_line();
    if (!got) return false;
    if (*got == line) return true;
  }
}

// Bytes past the newline stay in pending_ for the next call: after reading "a\nb" this returns "a"
// and keeps "b". A last line without a newline is not returned.
std::optional<std::string> ChildProcess::read_line() {
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string got = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return got;
    }
    char buf[256];
    ssize_t n = read(from_child_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::write_input(const std::string& text) {
  // A child that already exited must fail the test that wrote to it with
  // its output, not end the whole test program by SIGPIPE: the signal is
  // held for this thread during the write and a pending one taken back.
  sigset_t pipe_only;
  sigset_t before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  bool broken = false;
  size_t done = 0;
  while (done < text.size() && to_child_ >= 0) {
    ssize_t n = write(to_child_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) broken = true;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // If the caller had SIGPIPE blocked already, a pending one may be its own and is left alone.
  if (broken && !sigismember(&before, SIGPIPE)) {
    const timespec none{0, 0};
    // The zero timeout makes this a poll. It must come before the old mask is restored, which
    // would deliver the pending signal.
    while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void ChildProcess::close_input() {
  if (to_child_ >= 0) close(to_child_);
  // Makes a second call harmless, as the number may by then belong to another open file.
  to_child_ = -1;
}

void ChildProcess::send_signal(int signo) {
  if (pid_ > 0) kill(pid_, signo);
}

bool ChildProcess::stop() {
  if (exit_code_ || pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WUNTRACED);
    if (r == pid_) {
      if (WIFSTOPPED(status)) return true;
      // This waitpid reaped the child, so the code must be kept: a later wait_exit could not fetch
      // it again.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    if (r < 0 && errno != EINTR) return false;
  }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so a limit of zero still looks once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zev::test
