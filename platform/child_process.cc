/*
 * Starts child processes with pipes on their standard input and output, and later collects their
 * exit codes. ChildProcess::spawn() resolves the program path and passes the fork to the single
 * Spawner thread, then waits until a status pipe tells whether exec worked. On success the pid and
 * our two pipe ends move into a ChildProcess. try_wait() and kill_and_wait() share the stored exit
 * code, so a child that has been reaped is not waited for or signalled again.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace zev {
namespace {

// The one thread that forks. Never destroyed: a child's parent-death signal
// would fire when it ends, and at exit the kernel kills the children anyway.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();
    return *s;
  }

  // Runs fn on the spawner thread and blocks until its result is ready; an exception from fn is
  // rethrown here through the future.
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto done = task.get_future();
    {
      std::lock_guard lock(mu_);
      // std::function needs a copyable target and packaged_task is move-only, so the job holds a
      // reference to the task on the caller's stack.
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, so other callers can queue jobs while a fork is in progress.
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Resetting to -1 makes a repeated call harmless; closing the old number twice could hit a
// descriptor opened since.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Death by a signal maps to 128 plus its number, as shells do: exit(3) gives 3, SIGKILL (9) gives
// 137.
int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// This process's environment with `additions` set over it; of additions
// with one name, the last counts.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
  auto added_later = [&](std::string_view name, size_t from) {
    for (size_t i = from; i < additions.size(); ++i) {
      if (additions[i].first == name) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!added_later(kv.substr(0, kv.find('=')), 0)) out.emplace_back(kv);
  }
  for (size_t i = 0; i < additions.size(); ++i) {
    // An entry is skipped when a later one has its name: A=1, B=2, A=3 yields B=2, A=3.
    if (!added_later(additions[i].first, i + 1)) out.push_back(additions[i].first + "=" + additions[i].second);
  }
  return out;
}

SysError spawn_error(const std::string& program, int code) { return SysError{"spawn", program, code}; }

struct Pipes {
  int in[2] = {-1, -1};      // child's standard input: [0] its end, [1] ours
  int out[2] = {-1, -1};     // child's standard output: [0] ours, [1] its end
  int status[2] = {-1, -1};  // exec's errno when exec fails; closed by a good exec
  ~Pipes() {
    for (int* p : {in, out, status}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  }
};

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const Pipes& p, pid_t parent, const char* path, char* const* argv,
                             char* const* envp) {
  // Killed when the spawner thread, which lives as long as the process, ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl() took effect, no death signal would come; a changed parent
  // pid reveals that case.
  if (::getppid() != parent) ::_exit(127);
  // Ignored signals stay ignored across exec; the child starts with the
  // defaults and nothing blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // SIGKILL and SIGSTOP cannot be changed, and those failures are ignored. The reset also undoes
  // the ignored SIGPIPE that spawn() sets up in this process.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(p.in[0], 0) < 0 || ::dup2(p.out[1], 1) < 0) {
    const int e = errno;
    (void)!::write(p.status[1], &e, sizeof e);
    ::_exit(127);
  }
  // dup2 onto the same descriptor keeps its close-on-exec flag.
  if (p.in[0] == 0) ::fcntl(0, F_SETFD, 0);
  if (p.out[1] == 1) ::fcntl(1, F_SETFD, 0);
  ::execve(path, argv, envp);
  // Reached only when execve() failed, since a successful call does not return.
  const int e = errno;
  (void)!::write(p.status[1], &e, sizeof e);
  ::_exit(127);
}

struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

SysResult<Spawned> spawn_on_this_thread(const std::string& path, const ChildCommand& command) {
  std::vector<std::string> argv_text;
  argv_text.push_back(command.program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  // The pointers refer into argv_text, which must not change from here on. All of this is built
  // before the fork because the child may not allocate memory.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(command.env);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipes p;
  // Close-on-exec keeps these descriptors out of the executed program, and is also what closes the
  // status pipe when exec succeeds.
  if (::pipe2(p.in, O_CLOEXEC) != 0 || ::pipe2(p.out, O_CLOEXEC) != 0 || ::pipe2(p.status, O_CLOEXEC) != 0) {
    return err(spawn_error(command.program, errno));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return err(spawn_error(command.program, errno));
  if (pid == 0) exec_child(p, parent, path.c_str(), argv.data(), envp.data());

  // Our copy of the write end must be closed first, or the read below would never see end of file.
  close_fd(p.status[1]);
  close_fd(p.in[0]);
  close_fd(p.out[1]);
  int exec_errno = 0;
  ssize_t n;
  do {
    // Blocks until the child reports an errno or its write end closes. Zero bytes counts as a
    // successful start.
    n = ::read(p.status[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // No ChildProcess will exist for this pid, so it is reaped here to avoid leaving a zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err(spawn_error(command.program, exec_errno != 0 ? exec_errno : EIO));
  }
  Spawned made{pid, p.in[1], p.out[0]};
  // The caller now owns these two descriptors; -1 stops the Pipes destructor from closing them.
  p.in[1] = -1;
  p.out[0] = -1;
  return made;
}

}  // namespace

std::optional<std::string> find_program(const std::string& program, const std::string& path_list) {
  if (program.empty()) return std::nullopt;
  // A name with a slash skips the search and is returned unchecked; a bad path shows up as an exec
  // error.
  if (program.find('/') != std::string::npos) return program;
  size_t start = 0;
  for (;;) {
    const size_t colon = path_list.find(':', start);
    std::string dir = path_list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry means the current directory: "/a::/b" tries /a, then ., then /b.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    // Directories can pass the X_OK test too, hence the check for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

SysResult<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ChildCommand& command) {
  static std::once_flag sigpipe_once;
  // Ignored for the whole process, so writing to a child that has closed its input fails with
  // EPIPE instead of killing us.
  std::call_once(sigpipe_once, [] {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, nullptr);
  });

  std::string path_list;
  bool path_given = false;
  // No early exit: the last PATH wins, matching what child_environment() gives the child.
  for (const auto& [k, v] : command.env) {
    if (k == "PATH") {
      path_list = v;
      path_given = true;
    }
  }
  if (!path_given) {
    const char* inherited = std::getenv("PATH");
    path_list = inherited != nullptr ? inherited : "/usr/local/bin:/usr/bin:/bin";
  }
  std::optional<std::string> path = find_program(command.program, path_list);
  if (!path) return err(spawn_error(command.program, ENOENT));

  SysResult<Spawned> made = Spawner::instance().run([&] { return spawn_on_this_thread(*path, command); });
  if (!made.ok()) return err(std::move(made).error());
  return std::unique_ptr<ChildProcess>(new ChildProcess(made->pid, made->stdin_fd, made->stdout_fd));
}

ChildProcess::~ChildProcess() {
  close_stdin();
  close_fd(stdout_fd_);
  (void)kill_and_wait();
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

std::optional<int> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // A result of 0 means still running; that and an error both leave the code unset, so the caller
  // gets nullopt.
  if (r == pid_) exit_code_ = exit_code_of(status);
  return exit_code_;
}

int ChildProcess::kill_and_wait() {
  // Once the child is reaped its pid may belong to another process, so no signal may be sent.
  if (exit_code_) return *exit_code_;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // If waiting fails, the real status is unknown and the child is reported as killed, 137.
  exit_code_ = r == pid_ ? exit_code_of(status) : 128 + SIGKILL;
  return *exit_code_;
}

}  // namespace zev
