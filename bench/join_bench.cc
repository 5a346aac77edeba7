// `zev-edev join` end to end, as a process, through `relay serve` beside
// the same join straight to the enroller, in turns within each iteration.
// Two `up --enroll` run for the whole benchmark: one naming its loopback
// address, one bound to the wildcard that names only its relay. Iteration
// time is the relayed join's; `ratio` is relayed over direct time.
#include <benchmark/benchmark.h>
#include <signal.h>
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


namespace {

using namespace zev;
using Steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRelaySplicePace{2600};

// The child's next line as JSON; nothing at the end of its output.
std::optional<nlohmann::json> json_line(RunningChild& child) {
  auto got = child.line();
  if (!got) return std::nullopt;
  return nlohmann::json::parse(*got, nullptr, false);
}

std::optional<std::string> token_of(const std::string& zev, const std::string& owner) {
  auto printed = capture_output({zev, "invite", "create", "--state-dir", owner, "--ttl", "1h", "--output", "json"});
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
    RunningChild relay;
    if (!relay.start({zev, "relay", "serve", "--bind", "127.0.0.1:0"})) {
      return state.SkipWithError("relay serve did not start");
    }
    auto relay_line = json_line(relay);
    if (!relay_line || !relay_line->contains("relay")) return state.SkipWithError("relay serve said nothing");
    const std::string relay_addr = (*relay_line)["relay"];
    RunningChild direct_owner;
    RunningChild relay_owner;
    const bool started =
        direct_owner.start({zev, "up", "--state-dir", dir + "/direct", "--bind", "127.0.0.1:0",
                            "--enroll", "--no-port-mapping"}) &&
        relay_owner.start({zev, "up", "--state-dir", dir + "/relayed", "--bind", "0.0.0.0:0",
                           "--enroll", "--no-port-mapping", "--relay", relay_addr});
    auto direct_ready = started ? json_line(direct_owner) : std::nullopt;
    auto relay_ready = started ? json_line(relay_owner) : std::nullopt;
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
