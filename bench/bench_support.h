// Helpers the benchmark programs share.
#pragma once

#include <asio/ip/udp.hpp>
#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_smoke.h"
#include "core/org/org_keypair.h"
#include "core/zori/node.h"
#include "platform/runtime.h"

namespace zev {

// Whether a benchmark's NATS baseline (anything with ok() and installed)
// can run; ends the benchmark when not.
template <class NatsServer>
bool nats_ready(benchmark::State& state, const NatsServer& s) {
  if (s.ok()) return true;
  if (!s.installed) {
    bench_skip(state, "nats-server is not installed (scripts/setup installs it)");
  } else {
    state.SkipWithError("nats-server did not start");
  }
  return false;
}

// ZEV_BENCH_NODE_WORKERS=N runs the nodes of the fetch, the RPC pair and the
// fan-out publisher on runtimes of N workers instead of `fallback` (0: the
// runtime's default): their rates depend on how many idle threads wake-ups
// spread over. `fallback` when unset or not a number from 1 to 256.
unsigned bench_node_workers(unsigned fallback);

// A runtime with `workers` threads (0: the runtime's default); aborts when
// it cannot be made.
std::unique_ptr<Runtime> bench_runtime(unsigned workers = 4);

// Sends an empty datagram to a bound UDP socket, so a loop parked on its
// readiness wakes up and sees that it is to stop.
void wake_udp(const asio::ip::udp::socket& socket);

// A loopback TCP port free a moment ago, for a baseline server (iperf3,
// rsync, NATS) that takes its port on the command line.
uint16_t free_tcp_port();

// A node on an ephemeral loopback port with a fixed mesh PSK, started;
// aborts when it cannot be built. `adjust` sets what else the node needs.
std::shared_ptr<ZoriNode> bench_loopback_node(
    Runtime& rt, uint64_t builder_pool_size = 64,
    const std::function<void(ZoriNodeConfig&)>& adjust = nullptr);

// Opens `from`'s session to `to` over loopback; aborts when it fails.
void bench_connect(Runtime& rt, const std::shared_ptr<ZoriNode>& from, const std::shared_ptr<ZoriNode>& to);

// One fixed org key (seed of 0x01 bytes), made on first use.
const OrgKeypair& bench_org_key();

class ServeHandle;
struct ServeError;
// Runs `serve` on the blocking pool (serving may wait for the node's
// announce lock) and gives its handle, or nothing when it failed.
std::optional<ServeHandle> serve_on_blocking_pool(Runtime& rt, std::function<Result<ServeHandle, ServeError>()> serve);
// Serves "bench.echo" on `node`: the request's body comes back as the answer.
Result<ServeHandle, ServeError> serve_bench_echo(const std::shared_ptr<ZoriNode>& node);

// Sets `<measured>_us` and `<baseline>_us`, the mean of each over the
// benchmark's iterations, and `ratio`, the first over the second.
void report_mean_ratio(benchmark::State& state, const std::string& measured,
                       std::chrono::steady_clock::duration measured_total, const std::string& baseline,
                       std::chrono::steady_clock::duration baseline_total);

// The zev-edev program to measure: $ZEV_EDEV names another build (an older
// one, say); else the program built beside the benchmarks.
std::string zev_edev_path();
// The tests' holder program the same way: $ZEV_BLOB_HOLDER names another
// build's; else this build's (empty when it has none).
std::string blob_holder_path();

// A /proc/<pid>/status size in MiB ("VmRSS", "VmHWM"); 0 when absent.
double process_mib(pid_t pid, const std::string& field);
// Starts this process's peak resident size ("VmHWM") over from its current
// size, so a peak read afterwards belongs to what ran in between.
void reset_peak_rss();
// Pointers into `args`, null-terminated, for posix_spawn.
std::vector<char*> exec_argv(const std::vector<std::string>& args);

// Starts args[0] (looked up on PATH when `search_path`) with its standard
// output, and its standard error unless `keep_stderr`, on /dev/null: a
// baseline tool's chatter must not mix with the benchmark's report.
// posix_spawn's error number; 0 with `pid` set when it started.
int spawn_quiet(const std::vector<std::string>& args, bool search_path, pid_t& pid, bool keep_stderr = false);
// Spawns `args` with its standard output on a pipe (stderr to /dev/null);
// the pipe's read end goes to `out`. -1 when the spawn failed.
pid_t spawn_with_stdout_pipe(const std::vector<std::string>& args, int* out);
// Runs argv with standard output and error discarded; true when it exits 0.
bool run_quietly(const std::vector<std::string>& args);
// Runs argv (no shell) with standard error discarded; its standard output
// when it exits 0, else nothing.
std::optional<std::string> capture_output(const std::vector<std::string>& args);
// The next line read from `fd`, without its newline; nothing at the end.
std::optional<std::string> read_line(int fd);

// A long-running program whose standard output is read line by line.
// Dropped while running, it is continued (it may have been stopped) and
// asked to end, and killed after 20 s.
struct RunningChild {
  pid_t pid = -1;
  int out = -1;

  RunningChild() = default;
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild();

  bool start(const std::vector<std::string>& args);
  std::optional<std::string> line() { return read_line(out); }
  // Reads lines until one contains `needle`; false at the end of output.
  bool wait_line(const std::string& needle);
  // Waits up to `limit` for the exit, then kills it.
  void stop(std::chrono::seconds limit);
};

// A child started with its standard input and output as pipes to us.
struct PipedChild {
  pid_t pid = -1;
  int to_child = -1;           // its standard input; closing it asks it to stop
  FILE* from_child = nullptr;  // its standard output
};
// Starts args[0]; nothing when the pipes or the spawn fail.
std::optional<PipedChild> spawn_piped(const std::vector<std::string>& args);

// A running `up`, spawned with `extra` arguments after --state-dir and
// --bind: its standard output is read until the "ready" line; its standard
// error is discarded.
struct UpProcess {
  pid_t pid = -1;
  int out = -1;
  std::string matched_line;  // the last line wait_line found

  bool start(const std::string& zev, const std::string& state_dir, const std::vector<std::string>& extra = {});
  // Reads lines until one contains `needle`; false at end of output.
  bool wait_line(const std::string& needle);
  // Waits for the exit; true when it was 0.
  bool reap();
};

// A part of a benchmark played by another process: the program starts
// itself again with ZEV_BENCH_ROLE naming the part, and its main runs the
// role's function instead of the benchmarks. A role reads requests, one a
// line, on its standard input and answers each with one line; it ends when
// its input does.
using BenchRole = int (*)();
// For a static initializer: `static const bool r = register_bench_role(..)`.
bool register_bench_role(const char* name, BenchRole run);
// The exit code of the role ZEV_BENCH_ROLE names, run here; -1 when none is.
int run_bench_role_if_asked();

struct BenchChild {
  pid_t pid = -1;
  int to = -1;
  int from = -1;

  BenchChild() = default;
  BenchChild(const BenchChild&) = delete;
  BenchChild& operator=(const BenchChild&) = delete;
  // Closes its input and waits for it.
  ~BenchChild();
  // This program in `role`, with `env` ("NAME=value") added to its
  // environment; its standard error is discarded.
  bool start(const std::string& role, const std::vector<std::string>& env);
  // Sends `line` and returns the answer ("" when the child has gone).
  std::string ask(const std::string& line);
};

// Per-iteration latencies of one run, reported as the counters p50_us and
// p99_us beside the benchmark's mean; with several threads, the mean of
// each thread's figures.
class LatencySamples {
 public:
  void add(std::chrono::steady_clock::duration d) { samples_.push_back(d); }
  void report(benchmark::State& state);

 private:
  std::vector<std::chrono::steady_clock::duration> samples_;
};

}  // namespace zev
