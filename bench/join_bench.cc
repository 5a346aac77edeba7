// `zev-edev join` end to end, as a process, through `relay serve` beside
// the same join straight to the enroller, in turns within each iteration.
// Two `up --enroll` run for the whole benchmark: one naming its loopback
// address, one bound to the wildcard that names only its relay. Iteration
// time is the relayed join's; `ratio` is relayed over direct time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_smoke.h"
#include "bench/bench_support.h"

extern char** environ;

namespace {

using namespace zev;
using Steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRelaySplicePace{2600};

// A long-running program whose standard output is read line by line.
struct Running {
  pid_t pid = -1;
  int out = -1;

  bool start(const std::vector<std::string>& args) {
    pid = spawn_with_stdout_pipe(args, &out);
    return pid != -1;
  }
  std::optional<nlohmann::json> line() {
    std::string got;
    char c;
    while (read(out, &c, 1) == 1) {
      if (c == '\n') return nlohmann::json::parse(got, nullptr, false);
      got += c;
    }
    return std::nullopt;
  }
  ~Running() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    if (out >= 0) close(out);
  }
};

// What a short command prints, or nothing when it fails.
std::optional<std::string> capture(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += "'" + a + "' ";
  line += "2>/dev/null";
  FILE* f = popen(line.c_str(), "r");
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  return pclose(f) == 0 ? std::optional<std::string>(text) : std::nullopt;
}

std::optional<std::string> token_of(const std::string& zev, const std::string& owner) {
  auto printed = capture({zev, "invite", "create", "--state-dir", owner, "--ttl", "1h", "--output", "json"});
  if (!printed) return std::nullopt;
  auto j = nlohmann::json::parse(*printed, nullptr, false);
  if (!j.is_object() || !j.contains("token")) return std::nullopt;
  return j["token"].get<std::string>();
}

void BM_JoinThroughRelayBesideDirect(benchmark::State& state) {
  const std::string zev = zev_edev_path();
  char tmpl[] = "/tmp/zev-join-bench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) return state.SkipWithError("no scratch directory");
  const std::string dir = made;
  {
    Running relay;
    if (!relay.start({zev, "relay", "serve", "--bind", "127.0.0.1:0"})) {
      return state.SkipWithError("relay serve did not start");
    }
    auto relay_line = relay.line();
    if (!relay_line || !relay_line->contains("relay")) return state.SkipWithError("relay serve said nothing");
    const std::string relay_addr = (*relay_line)["relay"];
    Running direct_owner;
    Running relay_owner;
    const bool started =
        direct_owner.start({zev, "up", "--state-dir", dir + "/direct", "--bind", "127.0.0.1:0",
                            "--enroll", "--no-port-mapping"}) &&
        relay_owner.start({zev, "up", "--state-dir", dir + "/relayed", "--bind", "0.0.0.0:0",
                           "--enroll", "--no-port-mapping", "--relay", relay_addr});
    auto direct_ready = started ? direct_owner.line() : std::nullopt;
    auto relay_ready = started ? relay_owner.line() : std::nullopt;
    if (!direct_ready || !relay_ready) return state.SkipWithError("up --enroll did not become ready");
    if ((*relay_ready)["enrollment"]["relay_state"] != "registered") {
      return state.SkipWithError("the enroller did not register with the relay");
    }
    double direct_secs = 0;
    double relay_secs = 0;
    int n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      auto direct_token = token_of(zev, dir + "/direct");
      auto relay_token = token_of(zev, dir + "/relayed");
      state.ResumeTiming();
      if (!direct_token || !relay_token) return state.SkipWithError("invite create failed");
      const std::string device = dir + "/device-" + std::to_string(n++);
      const auto t0 = Steady::now();
      const bool direct = run_quietly({zev, "join", *direct_token, "--state-dir", device + "d", "--yes"});
      const auto t1 = Steady::now();
      const bool relayed = run_quietly({zev, "join", *relay_token, "--state-dir", device + "r", "--yes"});
      const auto t2 = Steady::now();
      if (!direct || !relayed) return state.SkipWithError("join failed");
      direct_secs += std::chrono::duration<double>(t1 - t0).count();
      const double relay_time = std::chrono::duration<double>(t2 - t1).count();
      relay_secs += relay_time;
      state.SetIterationTime(relay_time);
      // The relay lets one registration splice 4 TCP sessions per 10 s;
      // faster joins would be refused with Capacity. Paced, untimed.
      std::this_thread::sleep_for(kRelaySplicePace);
    }
    state.counters["direct_ms"] = 1000.0 * direct_secs / n;
    state.counters["relay_ms"] = 1000.0 * relay_secs / n;
    state.counters["ratio"] = relay_secs / direct_secs;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_JoinThroughRelayBesideDirect)
    ->Iterations(zev::full_or_smoke<int64_t>(12, 1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
