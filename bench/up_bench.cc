// `up` as a whole process, beside /bin/true in the same run: start to the
// "ready" line, `down` to the released lifetime lock, a SIGTERM stop with a
// peer attached, and the CPU an idle running node uses (ZEV_IDLE_SECONDS,
// default 30; 0.2 in a smoke run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

using namespace zev;

std::string scratch_dir() {
  char tmpl[] = "/tmp/zev-up-bench-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

void BM_BinTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_quietly({"/bin/true"})) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Start to "ready", then (not timed) `down`.
void BM_UpStartToReady(benchmark::State& state) {
  const std::string zev = zev_edev_path();
  const std::string dir = scratch_dir();
  for (auto _ : state) {
    UpProcess up;
    if (!up.start(zev, dir)) {
      state.SkipWithError("up did not become ready");
      break;
    }
    state.PauseTiming();
    bool ok = run_quietly({zev, "down", "--state-dir", dir}) && up.reap();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("down failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UpStartToReady)->Unit(benchmark::kMillisecond)->UseRealTime();

// `down` until it has seen the lifetime lock released.
void BM_DownToReleasedLock(benchmark::State& state) {
  const std::string zev = zev_edev_path();
  const std::string dir = scratch_dir();
  for (auto _ : state) {
    state.PauseTiming();
    UpProcess up;
    bool started = up.start(zev, dir);
    state.ResumeTiming();
    if (!started || !run_quietly({zev, "down", "--state-dir", dir})) {
      state.SkipWithError("up or down failed");
      break;
    }
    state.PauseTiming();
    up.reap();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DownToReleasedLock)->Unit(benchmark::kMillisecond)->UseRealTime();

// A SIGTERM to an enroller with a joined device attached (arg 0), or to the
// device (arg 1), until the stopped process is reaped. The set-up (the
// enroller, an invite, the join, the device's start) is not timed.
void BM_SigtermStopWithPeer(benchmark::State& state) {
  const std::string zev = zev_edev_path();
  const bool stop_device = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string owner_dir = scratch_dir();
    const std::string device_dir = scratch_dir() + "/device";
    UpProcess owner, device;
    bool ready = owner.start(zev, owner_dir, {"--enroll", "--no-port-mapping"});
    std::optional<std::string> invite;
    if (ready) invite = capture_output({zev, "invite", "create", "--state-dir", owner_dir, "--ttl", "1h", "--output", "json"});
    std::string token;
    if (invite) {
      const size_t at = invite->find("\"token\":");
      const size_t open = at == std::string::npos ? at : invite->find('"', at + 8);
      const size_t close = open == std::string::npos ? open : invite->find('"', open + 1);
      if (close != std::string::npos) token = invite->substr(open + 1, close - open - 1);
    }
    ready = !token.empty() && run_quietly({zev, "join", token, "--state-dir", device_dir, "--yes"}) &&
            device.start(zev, device_dir) && device.matched_line.find("\"attached\":true") != std::string::npos;
    if (!ready) {
      for (UpProcess* p : {&owner, &device}) {
        if (p->pid > 0) {
          kill(p->pid, SIGKILL);
          p->reap();
        }
      }
      state.SkipWithError("the enroller and its device did not come up attached");
      break;
    }
    UpProcess& stopped = stop_device ? device : owner;
    UpProcess& other = stop_device ? owner : device;
    state.ResumeTiming();
    kill(stopped.pid, SIGTERM);
    const bool clean = stopped.reap();
    state.PauseTiming();
    kill(other.pid, SIGTERM);
    other.reap();
    std::filesystem::remove_all(owner_dir);
    std::filesystem::remove_all(std::filesystem::path(device_dir).parent_path());
    state.ResumeTiming();
    if (!clean) {
      state.SkipWithError("the stopped node did not exit 0");
      break;
    }
  }
}
BENCHMARK(BM_SigtermStopWithPeer)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(full_or_smoke(5, 1));

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

// Percent of one core an idle ready node uses; target below 1. The node must
// wake every millisecond, so beside it, over the same seconds, runs the
// cheapest process that does the same: a bare 1 ms sleep loop.
void BM_UpIdleCpu(benchmark::State& state) {
  const std::string zev = zev_edev_path();
  const std::string dir = scratch_dir();
  const char* secs_env = getenv("ZEV_IDLE_SECONDS");
  const double secs = secs_env ? std::atof(secs_env) : full_or_smoke(30.0, 0.2);
  double percent = 0;
  double sleeper_percent = 0;
  for (auto _ : state) {
    UpProcess up;
    if (!up.start(zev, dir)) {
      state.SkipWithError("up did not become ready");
      break;
    }
    const pid_t sleeper = fork();
    if (sleeper == 0) {
      const timespec ms{0, 1'000'000};
      for (;;) nanosleep(&ms, nullptr);
    }
    const long before = cpu_ticks(up.pid);
    const long sleeper_before = cpu_ticks(sleeper);
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    const long after = cpu_ticks(up.pid);
    const long sleeper_after = cpu_ticks(sleeper);
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    percent = 100.0 * static_cast<double>(after - before) / tick / secs;
    sleeper_percent = 100.0 * static_cast<double>(sleeper_after - sleeper_before) / tick / secs;
    kill(up.pid, SIGTERM);
    up.reap();
  }
  state.counters["cpu_percent_of_one_core"] = percent;
  state.counters["bare_1ms_sleeper_percent"] = sleeper_percent;
  state.counters["ratio_to_sleeper"] = sleeper_percent > 0 ? percent / sleeper_percent : 0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UpIdleCpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
