// The MCP bridge's cost, every path in one run against one `wrap` of
// server-everything (its `echo` tool):
//   direct   the SDK's client (tests/mcp/bench_client.mjs) calling echo over
//            stdio, no bridge;
//   rpc      this process's node calling the wrapping node's invoke service
//            with call_rpc: mesh RPC, `wrap` and its child;
//   bridge   the SDK's client calling zez_invoke_capability through
//            `mcp serve`: its pin read, describe and gates, then the rpc path;
//   list     the SDK's client listing tools through `mcp serve` with 8
//            approved pins (each described on the mesh).
// Each path times its calls one at a time and with 8 in flight, and reports
// calls per second and p50/p99 latency as counters (microseconds). The
// bridge's added time is bridge - direct; `mcp serve`'s share bridge - rpc.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "cli/cli_error.h"
#include "cli/config.h"
#include "cli/identity_file.h"
#include "cli/target.h"
#include "core/rpc/call_rpc.h"
#include "sdk/zori.h"
#include "tests/support/build_paths.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace zev;

const std::string kMcpDir = std::string(ZEV_SOURCE_DIR) + "/tests/mcp";
const std::string kEverything = kMcpDir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
// The wrapping node reads this value from the config file and the rpc path passes it as psk_hex
// when it attaches, so both must come from this one constant.
const std::string kPsk(64, 'c');
// The direct, rpc and bridge paths send this same payload, so their latencies differ by route and
// not by message size.
const nlohmann::json kEchoArguments = {{"message", "over the mesh"}};
// The report's "par8_" prefix spells this number out, so the two have to change together.
constexpr int kInflight = 8;

// Total for one level, shared among its loops: at 8 in flight a full run still makes 2000 calls,
// about 250 a loop, not 2000 each.
int calls_per_run() { return full_or_smoke(2000, 20); }

// Runs argv to its end; its standard output, or nothing when it failed.
std::optional<std::string> run_for_output(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The descriptor dup2 makes in the child lacks close-on-exec, so standard output survives the
  // exec while both original pipe ends close.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = exec_argv(args);
  pid_t pid = -1;
  // The search through PATH is needed here because the timing script is started by the bare name
  // "node".
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    // The pipe is drained before the child is waited for. In the other order, a child that filled
    // the pipe would block on its write while this process blocked in waitpid.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fds[0]);
  // A failed spawn leaves no child, so there is nothing to reap.
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal or a nonzero exit discards whatever was printed, so a partial run never yields
  // figures.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The figures of one concurrency level: seconds is the whole level's wall time, the percentiles
// are of single calls.
struct Timing {
  int inflight = 1;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  int calls = 0;
};

void report(benchmark::State& state, const std::vector<Timing>& timings) {
  for (const Timing& t : timings) {
    // Every level other than 1 gets the same prefix, so a second parallel level would overwrite
    // the first one's counters.
    const std::string at = t.inflight == 1 ? "seq_" : "par8_";
    state.counters[at + "calls_per_s"] = t.seconds > 0 ? t.calls / t.seconds : 0;
    state.counters[at + "p50_us"] = t.p50_us;
    state.counters[at + "p99_us"] = t.p99_us;
  }
}

// The wrapping node and what the paths need to reach it, made once.
struct Bridge {
  std::string dir;
  std::string config, wrapper, host, pins;
  // Above zero only while there is a child to stop; stop() resets it, which lets stop() run twice
  // without signalling a pid it has already reaped.
  pid_t wrap_pid = -1;
  std::string node_addr, node_pubkey, node_id;
  std::vector<std::string> tools;  // as the wrapped event lists them
  std::string echo_cap;                 // provider/capability
  std::vector<std::string> pinned_caps;  // 8, echo's among them
  std::string error;                    // why the bridge is not usable

  // An empty string means ready. A failed start is kept as text so that each benchmark can skip
  // itself with the reason.
  Bridge() { error = start(); }
  ~Bridge() { stop(); }

  std::string start() {
    if (access(zev_edev_path().c_str(), X_OK) != 0) return "zev-edev not built next to the benchmarks";
    if (access(kEverything.c_str(), F_OK) != 0) return "server-everything is not installed; run scripts/setup";
    // The pid keeps concurrent runs apart; the removal that follows clears what an earlier process
    // with the same pid may have left.
    dir = std::filesystem::temp_directory_path() / ("zev-mcp-bench-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    config = dir + "/config.toml";
    wrapper = dir + "/wrapper.toml";
    host = dir + "/host.toml";
    pins = dir + "/pins.json";
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // child process reads it.
    std::ofstream(config) << "[default]\npsk_hex = \"" << kPsk << "\"\n";
    std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Two identities: wrapper is the wrapping node's own, host is the caller's, used both by `mcp
    // serve` and by the rpc path's attach.
    for (const std::string& id : {wrapper, host}) {
      if (!run_quietly({zev_edev_path(), "identity", "generate", "--out", id})) return "identity generate failed";
    }
    // The host's origin has to be known before the wrapping node starts, since it is passed on
    // that command line as the allowed caller.
    auto host_identity = load_operator_identity(host);
    if (!host_identity.ok()) return "host identity unreadable";
    const std::string host_origin = std::to_string(keypair_origin_hash(host_identity->keypair));
    // Fills node_id and tools, which the capability names below are built from.
    if (std::string e = spawn_wrap(host_origin); !e.empty()) return e;

    // Named, not searched for: search finds a wrapper only once its
    // announcement reached the attaching node.
    const std::string provider = std::to_string(std::stoull(node_id, nullptr, 16));
    // The provider is the node id read as hexadecimal and written in decimal: an id of 1f gives
    // "31/echo".
    echo_cap = provider + "/echo";
    // Echo goes in first and the loop skips it, so it is pinned exactly once wherever it stands in
    // the tool list.
    pinned_caps.push_back(echo_cap);
    for (const std::string& tool : tools) {
      if (pinned_caps.size() == 8) break;
      if (tool != "echo") pinned_caps.push_back(provider + "/" + tool);
    }
    if (pinned_caps.size() < 8) return "server-everything lists fewer than 8 tools";
    // Approvals go to the same pin store that serve_argv() names, so they must be finished before
    // a benchmark starts `mcp serve`.
    for (const std::string& cap : pinned_caps) {
      if (!run_quietly({zev_edev_path(), "mcp", "pin", "approve", "--pin-store", pins, cap})) return "pin approve failed";
    }
    return "";
  }

  // Starts the wrapping node and blocks until it has printed one line or closed its output. That
  // line is a JSON event with the address, public key and node id to attach with, and the tool
  // names.
  std::string spawn_wrap(const std::string& host_origin) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::vector<std::string> args = {zev_edev_path(), "--config", config,     "wrap",  "everything", "--listen",
                                           "--identity",    wrapper,    "--allow", host_origin, "--",
                                           "node",          kEverything, "stdio"};
    std::vector<char*> argv = exec_argv(args);
    const int rc = posix_spawn(&wrap_pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      wrap_pid = -1;
      return "wrap did not start";
    }
    std::string line;
    char c = 0;
    // Reads a byte at a time so as to stop exactly at the newline, which is not stored. An
    // interrupted read leaves c as it was and is retried; end of file or another error leaves a
    // partial line for the parse to judge.
    for (ssize_t n; (n = read(fds[0], &c, 1)) != 0 && c != '\n';) {
      if (n > 0) line += c;
      if (n < 0 && errno != EINTR) break;
    }
    close(fds[0]);  // later lines (tool changes) go nowhere
    // With exceptions turned off, text that is not JSON comes back as a discarded value and ends
    // as an error message.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || event.value("event", "") != "wrapped") return "wrap printed no wrapped event";
    node_addr = event["connection"]["bind"].get<std::string>();
    node_pubkey = event["connection"]["node_pubkey"].get<std::string>();
    node_id = event["connection"]["node_id"].get<std::string>();
    for (const auto& t : event["tools"]) tools.push_back(t.get<std::string>());
    return "";
  }

  void stop() {
    if (wrap_pid > 0) {
      // The child is reaped before the directory goes, because its config and identity files live
      // there.
      kill(wrap_pid, SIGTERM);
      int status = 0;
      while (waitpid(wrap_pid, &status, 0) < 0 && errno == EINTR) {
      }
      wrap_pid = -1;
    }
    // The directory name is still empty when start() gave up at its first checks.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Joins as host, the one origin the wrapping node was told to allow. Port 0 lets the system pick
  // a free port, so repeated runs do not collide.
  std::vector<std::string> serve_argv() const {
    return {zev_edev_path(), "--config",  config,     "mcp",       "serve",         "--identity", host,
            "--pin-store",   pins,        "--node-addr", node_addr, "--node-pubkey", node_pubkey, "--node-id",
            node_id,         "--bind",    "127.0.0.1:0"};
  }
  std::string plan_file(const std::string& name, const nlohmann::json& plan) const {
    const std::string path = dir + "/" + name + ".json";
    // Closed at the end of the statement, so the script finds the whole plan when it opens the
    // returned path.
    std::ofstream(path) << plan.dump();
    return path;
  }
};

Bridge& bridge();
void stop_bridge() { bridge().stop(); }
Bridge& bridge() {
  // Built by whichever benchmark asks first, so a filtered run that needs no bridge starts no
  // processes.
  static Bridge b;
  // quick_exit does not run static destructors, so the child and the directory need this handler
  // as well. It is registered once, after the bridge exists, so the handler never constructs one.
  static const bool stop_registered = std::at_quick_exit(stop_bridge) == 0;
  (void)stop_registered;
  return b;
}

// Runs the SDK client's timing script with `plan` (its calls and levels
// added) and reports its figures.
void sdk_client_run(benchmark::State& state, const std::string& name, nlohmann::json plan) {
  Bridge& b = bridge();
  if (!b.error.empty()) {
    bench_skip(state, b.error);
    return;
  }
  plan["calls"] = calls_per_run();
  // Becomes the JSON array [1, 8], the same levels that Levels runs, which keeps the counters
  // comparable across paths.
  plan["inflight"] = {1, kInflight};
  const std::string file = b.plan_file(name, plan);
  std::vector<Timing> timings;
  // The benchmark's own time covers the script's whole run, start-up and both levels included; the
  // per-call figures are in the counters.
  for (auto _ : state) {
    auto out = run_for_output({"node", kMcpDir + "/bench_client.mjs", file});
    if (!out) {
      state.SkipWithError("the SDK client's run failed");
      return;
    }
    timings.clear();
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      // Lines that are not JSON are passed over, so stray output from the script does not spoil
      // the run.
      if (j.is_discarded()) continue;
      timings.push_back(Timing{j["inflight"].get<int>(), j["seconds"].get<double>(), j["p50_us"].get<double>(),
                               j["p99_us"].get<double>(), j["calls"].get<int>()});
    }
  }
  report(state, timings);
}

void BM_McpCallDirect(benchmark::State& state) {
  sdk_client_run(state, "direct",
                 {{"server", {"node", kEverything, "stdio"}}, {"method", "call"}, {"tool", "echo"},
                  {"arguments", kEchoArguments}});
}
BENCHMARK(BM_McpCallDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_McpCallThroughServe(benchmark::State& state) {
  // These arguments are built before sdk_client_run checks the bridge's error. After a failed
  // start they may hold empty fields, but the plan is then neither written nor run.
  sdk_client_run(state, "bridge",
                 {{"server", bridge().serve_argv()},
                  {"method", "call"},
                  {"tool", "zez_invoke_capability"},
                  {"arguments", {{"cap_id", bridge().echo_cap}, {"arguments", kEchoArguments}}}});
}
BENCHMARK(BM_McpCallThroughServe)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_McpToolsListEightPins(benchmark::State& state) {
  // The 8 in min_tools is the number of pins start() approves; change them together.
  sdk_client_run(state, "list", {{"server", bridge().serve_argv()}, {"method", "list"}, {"min_tools", 5 + 8}});
}
BENCHMARK(BM_McpToolsListEightPins)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plain callables for the coroutines: g++ 12 mangles the captures of
// lambdas made inside one.
struct CallLoop {
  std::shared_ptr<ZoriNode> node;
  NodeId target;
  std::string service;
  SharedBytes body;
  // Shared by all loops of a level; Levels sets it, and it must outlive them.
  std::atomic<int>* next;
  int total;
  std::vector<double>* latencies;  // this loop's own
  asio::awaitable<bool> operator()() const {
    // Each loop claims a call by taking a number. With a total of 20 the numbers 0 to 19 make
    // calls, and every loop ends on a number of 20 or more.
    while (next->fetch_add(1) < total) {
      const auto t0 = std::chrono::steady_clock::now();
      auto call = call_rpc(node, target, service, body);
      Result<RpcResponse, RpcCallError> r = co_await std::move(call);
      // A transport error or a nonzero status ends this loop only; the others carry on until the
      // numbers run out, and Levels then fails the level.
      if (!r.ok() || r->status != 0) co_return false;
      latencies->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    co_return true;
  }
};

// Runs the levels one after the other on the runtime. A level's timing is added only if all its
// calls succeeded, so a failure at 8 in flight still leaves the sequential figures.
struct Levels {
  CallLoop base;
  std::vector<Timing>* out;
  asio::awaitable<bool> operator()() const {
    for (int inflight : {1, kInflight}) {
      std::atomic<int> next{0};
      // Sized up front, so the pointers handed to the loops stay valid, and one vector a loop, so
      // recording a latency needs no lock.
      std::vector<std::vector<double>> each(static_cast<size_t>(inflight));
      std::vector<JoinHandle<bool>> loops;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < inflight; ++i) {
        CallLoop loop = base;
        loop.next = &next;
        loop.latencies = &each[static_cast<size_t>(i)];
        loops.push_back(spawn(std::move(loop)));
      }
      bool ok = true;
      // Every loop is joined, even after one has failed, because they all point into next and
      // each, which die with this scope.
      for (auto& h : loops) {
        auto done = co_await h.join();
        ok = ok && done.ok() && done.value();
      }
      if (!ok) co_return false;
      std::vector<double> all;
      for (const auto& e : each) all.insert(all.end(), e.begin(), e.end());
      std::sort(all.begin(), all.end());
      Timing t;
      t.inflight = inflight;
      t.calls = static_cast<int>(all.size());
      t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      t.p50_us = all[all.size() / 2];
      // For 2000 sorted samples p50 is index 1000 and p99 index 1980; for 20 they are 10 and 19.
      // The index is never out of range, as a successful level has at least one call.
      t.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
      out->push_back(t);
    }
    co_return true;
  }
};

struct Attach {
  std::string host;
  RemoteAttachArgs args;
  asio::awaitable<Result<Zori, CliError>> operator()() const {
    auto identity = load_operator_identity(host);
    if (!identity.ok()) co_return err(std::move(identity).error());
    // The empty profile leaves the explicit arguments as the source of the address, keys and node
    // id.
    auto target = resolve_attach_args(Profile{}, args, "127.0.0.1:0");
    if (!target.ok()) co_return err(std::move(target).error());
    if (!*target) co_return err(cli_error("no target", 2));
    auto built = build_cli_zori(std::move(identity).value(), std::move(**target));
    co_return co_await std::move(built);
  }
};

void BM_McpInvokeWithCallRpc(benchmark::State& state) {
  Bridge& b = bridge();
  if (!b.error.empty()) {
    bench_skip(state, b.error);
    return;
  }
  auto rt = bench_runtime();
  RemoteAttachArgs args;
  args.bind = "127.0.0.1:0";
  args.node_addr = b.node_addr;
  args.node_pubkey = b.node_pubkey;
  args.remote_node_id = b.node_id;
  args.psk_hex = kPsk;
  auto attached = rt->block_on(Attach{b.host, args});
  // Two layers can fail: the runtime's running of the coroutine, and the attach itself.
  if (!attached.ok() || !attached->ok()) {
    state.SkipWithError("could not attach to the wrapping node");
    return;
  }
  Zori zori = std::move(attached->value());
  // The service is called by the bare tool name, so "31/echo" becomes "echo".
  const std::string capability = b.echo_cap.substr(b.echo_cap.find('/') + 1);
  const std::string body = kEchoArguments.dump();
  // Both null pointers are placeholders: Levels gives each copy its own counter and latency vector
  // before spawning it, so base itself must not be run.
  CallLoop base{zori.node(), std::stoull(b.node_id, nullptr, 0), capability,
                SharedBytes::copy_of(as_bytes(body)), nullptr, calls_per_run(), nullptr};
  std::vector<Timing> timings;
  for (auto _ : state) {
    timings.clear();
    auto ran = rt->block_on(Levels{base, &timings});
    if (!ran.ok() || !ran.value()) {
      state.SkipWithError("a call_rpc call failed");
      // Leaves the loop instead of returning, so the attached node is still shut down below.
      break;
    }
  }
  report(state, timings);
  (void)rt->block_on(Zori::shutdown(std::move(zori)));
}
BENCHMARK(BM_McpInvokeWithCallRpc)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
