/*
 * Starts the processes, nodes and runtimes that benchmarks measure, and turns timings into
 * counters. Child programs go through posix_spawn with argument arrays from exec_argv, and output
 * that is wanted comes back over close-on-exec pipes. A benchmark can also start its own
 * executable again: BenchChild::start sets ZEV_BENCH_ROLE, and run_bench_role_if_asked in the new
 * process looks the name up in a map that register_bench_role must have filled by then. The
 * destructors take a pid or descriptor of -1 as nothing to reap or close.
 */
#include "bench/bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <limits.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <map>
#include <thread>

#include "core/identity/entity.h"
#include "core/rpc/serve_rpc.h"
#include "platform/panic.h"
#include "tests/support/build_paths.h"

extern char** environ;

namespace zev {

const OrgKeypair& bench_org_key() {
  static const OrgKeypair kKey = [] {
    ByteArray<32> seed;
    seed.fill(1);
    return OrgKeypair::from_seed(seed);
  }();
  return kKey;
}

std::string zev_edev_path() {
  if (const char* other = getenv("ZEV_EDEV")) return other;
  char self[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length. A program at
  // /b/bench/bm gives /b/bench/../zev-edev, which is /b/zev-edev.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "zev-edev";
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../zev-edev";
}

std::string blob_holder_path() {
  if (const char* other = getenv("ZEV_BLOB_HOLDER")) return other;
  return ZEV_BLOB_HOLDER;
}

double process_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer name that starts the same way. "VmRSS:  2048
    // kB" leaves the part after the colon, from which the stream skips the blanks and reads 2048,
    // giving 2.0.
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream v(line.substr(field.size() + 1));
      double kb = 0;
      v >> kb;
      return kb / 1024.0;
    }
  }
  return 0;
}

void reset_peak_rss() {
  // The temporary stream is flushed and closed at the end of this statement, so the write has been
  // made before the function returns.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The pointers lead into the strings of `args`, which must stay alive and unchanged for as long as
// the result is used. BenchChild::start builds its environment array with it too.
std::vector<char*> exec_argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Does not wait for the child: the caller takes over `pid` and has to reap it.
int spawn_quiet(const std::vector<std::string>& args, bool search_path, pid_t& pid, bool keep_stderr) {
  auto argv = exec_argv(args);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  if (!keep_stderr) posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int rc = search_path ? posix_spawnp(&pid, args[0].c_str(), &quiet, nullptr, argv.data(), environ)
                             : posix_spawn(&pid, args[0].c_str(), &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  return rc;
}

// The child keeps our standard error, unlike in the other pipe helpers. On success the caller owns
// the pid, the descriptor and the FILE.
std::optional<PipedChild> spawn_piped(const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lose the close-on-exec flag, so of the two pipes the child keeps just
  // its descriptors 0 and 1.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  auto argv = exec_argv(args);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent lets go of the child's ends: if it still held out_pipe[1], reading from_child would
  // never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return std::nullopt;
  }
  return PipedChild{pid, in_pipe[1], fdopen(out_pipe[0], "r")};
}

bool run_quietly(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = exec_argv(args);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal has no exit code and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unsigned bench_node_workers(unsigned fallback) {
  const char* v = std::getenv("ZEV_BENCH_NODE_WORKERS");
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  // The check of `end` rejects trailing text: "8" gives 8, while "8x", "0" and "300" give the
  // fallback.
  return *end == '\0' && n >= 1 && n <= 256 ? static_cast<unsigned>(n) : fallback;
}

std::unique_ptr<Runtime> bench_runtime(unsigned workers) {
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = workers});
  if (!rt.ok()) bug("bench runtime: " + rt.error());
  return std::move(rt).value();
}

void wake_udp(const asio::ip::udp::socket& socket) {
  asio::error_code ec;
  const asio::ip::udp::endpoint to = socket.local_endpoint(ec);
  if (ec) return;
  // The sender must have the address family of the target. UDP delivers a datagram of zero length
  // too, so the target becomes readable without any payload.
  const int fd = ::socket(to.protocol().family(), SOCK_DGRAM, 0);
  if (fd < 0) return;
  (void)::sendto(fd, "", 0, 0, to.data(), static_cast<socklen_t>(to.size()));
  ::close(fd);
}

void LatencySamples::report(benchmark::State& state) {
  // Without samples no counter is set, and the index below could not be computed from size() - 1.
  if (samples_.empty()) return;
  std::sort(samples_.begin(), samples_.end());
  auto at = [&](double q) {
    // Rounds to the nearest rank: with 100 samples p50 is 49.5 + 0.5, index 50, and p99 is 98.01 +
    // 0.5, cut to index 98. With one sample both give index 0.
    size_t i = static_cast<size_t>(q * static_cast<double>(samples_.size() - 1) + 0.5);
    return std::chrono::duration<double, std::micro>(samples_[i]).count();
  };
  // Each thread reports its own samples: a run of several threads shows
  // their mean, not their sum.
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

std::shared_ptr<ZoriNode> bench_loopback_node(Runtime& rt, uint64_t builder_pool_size,
                                              const std::function<void(ZoriNodeConfig&)>& adjust) {
  auto built = rt.block_on([builder_pool_size, &adjust]() -> asio::awaitable<Result<std::shared_ptr<ZoriNode>, AdapterError>> {
                   ZoriNodeConfig cfg;
                   // Port 0 lets the system choose, so several nodes can run side by side.
                   cfg.bind_addr = SocketAddr::v4_loopback(0);
                   ByteArray<32> psk{};
                   psk.fill(0x5A);
                   cfg.psk = SecretBytes<32>(std::span<const uint8_t, 32>(psk));
                   cfg.builder_pool_size = builder_pool_size;
                   // Runs after the defaults are set, so `adjust` can override any of them, the
                   // key and the address included.
                   if (adjust) adjust(cfg);
                   co_return co_await ZoriNode::build(EntityKeypair::generate(), std::move(cfg));
                 })
                   .value();
  // Two results are nested: the value() above unwraps the one of block_on, and `built` is the
  // outcome of the build itself.
  if (!built.ok()) fatal("benchmark node: " + built.error().message());
  auto n = std::move(built).value();
  (void)rt.block_on([n]() -> asio::awaitable<Status<AdapterError>> { co_return ZoriNode::start_task(n); });
  return n;
}

void bench_connect(Runtime& rt, const std::shared_ptr<ZoriNode>& from, const std::shared_ptr<ZoriNode>& to) {
  auto c = rt.block_on([from, to]() -> asio::awaitable<Result<NodeId, AdapterError>> {
    // Address, key and id are all read from `to`, whose port is known only once it is bound.
    co_return co_await from->connect_via(PeerAddr::udp(to->local_addr()), to->noise_public_key(), to->node_id());
  });
  // The outer result belongs to block_on, the inner one to the connection attempt.
  if (!c.ok()) fatal("bench connect: the runtime stopped");
  if (!c->ok()) fatal("bench connect failed: " + c->error().message());
}

// When the spawn fails after the pipe was made, the read end is still handed over in `out`, so a
// caller that gets -1 may have a descriptor to close. It stays -1 only when pipe2 failed.
pid_t spawn_with_stdout_pipe(const std::vector<std::string>& args, int* out) {
  *out = -1;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = exec_argv(args);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With our copy of the write end closed, a reader sees end of file once the child and whatever
  // inherited its output are gone.
  close(p[1]);
  *out = p[0];
  return rc == 0 ? pid : -1;
}

bool UpProcess::start(const std::string& zev, const std::string& state_dir, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {zev, "up", "--state-dir", state_dir, "--bind", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid = spawn_with_stdout_pipe(args, &out);
  // The ready line stays in matched_line for the caller. False with `pid` set means the output
  // ended before that line came, and the child still has to be reaped.
  return pid != -1 && wait_line("\"event\":\"ready\"");
}

bool UpProcess::wait_line(const std::string& needle) {
  // Lines before the match are dropped; those after it stay in the pipe for the next call.
  while (auto got = read_line(out)) {
    if (got->find(needle) != std::string::npos) {
      matched_line = std::move(*got);
      return true;
    }
  }
  return false;
}

// Reads one byte at a time so that nothing past the newline is consumed and the next call starts
// at the next line. A last line without a newline is dropped: "a\nb" gives "a", then nothing.
std::optional<std::string> read_line(int fd) {
  std::string got;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return got;
    got += c;
  }
  return std::nullopt;
}

std::optional<std::string> capture_output(const std::vector<std::string>& args) {
  int out = -1;
  const pid_t pid = spawn_with_stdout_pipe(args, &out);
  std::string text;
  char buf[4096];
  // Drains the pipe before waiting: a child with more output than the pipe holds blocks in its
  // write, and waiting first would then hang both.
  for (ssize_t n; out >= 0 && (n = read(out, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  // Comes before the check of `pid` because a failed spawn can leave the read end open.
  if (out >= 0) close(out);
  if (pid == -1) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

bool RunningChild::start(const std::vector<std::string>& args) {
  pid = spawn_with_stdout_pipe(args, &out);
  return pid != -1;
}

bool RunningChild::wait_line(const std::string& needle) {
  while (auto got = read_line(out)) {
    if (got->find(needle) != std::string::npos) return true;
  }
  return false;
}

void RunningChild::stop(std::chrono::seconds limit) {
  if (pid <= 0) return;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // waitpid has no timeout, so it is polled every 20 ms. It gives 0 while the child runs; the pid
  // once reaped, or -1 on an error, ends the loop.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      // SIGKILL cannot be caught or ignored, so the wait after it may block without a limit of its
      // own.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A later stop or the destructor then does nothing, and does not signal a number the system may
  // have given to another process.
  pid = -1;
}

RunningChild::~RunningChild() {
  if (pid > 0) {
    // A stopped process does not act on SIGTERM until it is continued.
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
    stop(std::chrono::seconds(20));
  }
  if (out >= 0) close(out);
}

namespace {

// The map is made on first call, so it exists for static initializers in whatever order the source
// files are initialized.
std::map<std::string, BenchRole>& bench_roles() {
  static std::map<std::string, BenchRole> roles;
  return roles;
}

}  // namespace

// A name registered twice keeps the later function. The result is there just to give a static
// something to be initialized with.
bool register_bench_role(const char* name, BenchRole run) {
  bench_roles()[name] = run;
  return true;
}

int run_bench_role_if_asked() {
  const char* role = getenv("ZEV_BENCH_ROLE");
  // main takes a negative value as "run the benchmarks", so a role's own function must return 0 or
  // more.
  if (!role) return -1;
  auto it = bench_roles().find(role);
  if (it == bench_roles().end()) fatal(std::string("no benchmark role ") + role);
  return it->second();
}

// Closing `to` gives the role its end of input. It has to come before the wait, or the child would
// wait for a request while we wait for its exit.
BenchChild::~BenchChild() {
  if (to >= 0) close(to);
  if (from >= 0) close(from);
  if (pid > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool BenchChild::start(const std::string& role, const std::vector<std::string>& env) {
  char self[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return false;
  // The buffer size passed above leaves one byte for this terminator, which readlink does not
  // write.
  self[len] = 0;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  // `vars` owns the text that `envp` points into. It starts with our own environment, so settings
  // such as ZEV_BENCH_SMOKE reach the child.
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  vars.push_back("ZEV_BENCH_ROLE=" + role);
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp = exec_argv(vars);
  const std::vector<std::string> args{self};
  std::vector<char*> argv = exec_argv(args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid, self, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  // Set even when the spawn failed: the destructor closes both ends, and a pid of -1 keeps it from
  // waiting.
  to = in[1];
  from = out[0];
  if (rc != 0) pid = -1;
  return rc == 0;
}

// Requests and answers go strictly in turn, one line each. An answer cut off before its newline is
// given as "", so a role whose answer is an empty line looks the same as one that has gone.
std::string BenchChild::ask(const std::string& line) {
  const std::string request = line + "\n";
  size_t off = 0;
  while (off < request.size()) {
    // A pipe may take fewer bytes than offered, so the next write goes on from `off`.
    const ssize_t n = write(to, request.data() + off, request.size() - off);
    if (n <= 0) return "";
    off += static_cast<size_t>(n);
  }
  std::string answer;
  char c;
  while (read(from, &c, 1) == 1) {
    if (c == '\n') return answer;
    answer += c;
  }
  return "";
}

// Sends no signal: it blocks until the process ends by itself or through the caller. It also
// closes `out`, so wanted lines must be read before.
bool UpProcess::reap() {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  close(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Binds to port 0, which makes the system pick a free port, and reads the choice back with
// getsockname. The socket is closed before the return, so the port is not reserved and another
// process may take it first.
uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::optional<ServeHandle> serve_on_blocking_pool(Runtime& rt, std::function<Result<ServeHandle, ServeError>()> serve) {
  auto joined = rt.block_on([&]() -> asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> {
    auto job = rt.spawn_blocking(serve);
    co_return co_await std::move(job);
  });
  // Three layers can fail, checked from the outside in: block_on, the job on the pool, and `serve`
  // itself.
  if (!joined.ok() || !joined->ok() || !joined->value().ok()) return std::nullopt;
  return std::move(*joined).value().value();
}

Result<ServeHandle, ServeError> serve_bench_echo(const std::shared_ptr<ZoriNode>& node) {
  return serve_rpc(node, "bench.echo",
                   std::make_shared<FunctionRpcHandler>([](RpcRequest req, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
                     RpcResponse r;
                     r.body = req.body;
                     co_return r;
                   }));
}

void report_mean_ratio(benchmark::State& state, const std::string& measured,
                       std::chrono::steady_clock::duration measured_total, const std::string& baseline,
                       std::chrono::steady_clock::duration baseline_total) {
  // Counts zero iterations as one to keep the divisions defined.
  const double n = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
  const double measured_us = std::chrono::duration<double, std::micro>(measured_total).count() / n;
  const double baseline_us = std::chrono::duration<double, std::micro>(baseline_total).count() / n;
  state.counters[measured + "_us"] = measured_us;
  state.counters[baseline + "_us"] = baseline_us;
  // Totals of 2000 us and 1000 us over 100 iterations give means of 20 and 10 and a ratio of 2. A
  // baseline of zero gives 0 instead of a division by zero.
  state.counters["ratio"] = baseline_us > 0 ? measured_us / baseline_us : 0.0;
}

}  // namespace zev
