// Start-up cost of short commands as whole processes, beside /bin/true in the
// same run: `version`, `completion`, `node status` against a directory
// where no node ran and against a ready node served by this process, and a
// `--local` admin commit (a temporary supervisor started and stopped in
// order).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/control/control_operations.h"
#include "core/control/node_report.h"
#include "core/node_state/control_file.h"
#include "core/node_state/up_lock.h"
#include "platform/hex.h"
#include "tests/support/sample_node_report.h"

extern char** environ;

namespace {

using namespace zev;

void BM_BinTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_quietly({"/bin/true"})) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ZevEdevVersion(benchmark::State& state) {
  const std::string zev = zev_edev_path();
  if (access(zev.c_str(), X_OK) != 0) {
    state.SkipWithError("zev-edev not built next to the benchmarks");
    return;
  }
  for (auto _ : state) {
    if (!run_quietly({zev, "version"})) state.SkipWithError("zev-edev version failed");
  }
}
BENCHMARK(BM_ZevEdevVersion)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The whole tree built for completion: the cost `completion` and `man` add.
void BM_ZevEdevCompletionZsh(benchmark::State& state) {
  const std::string zev = zev_edev_path();
  if (access(zev.c_str(), X_OK) != 0) {
    state.SkipWithError("zev-edev not built next to the benchmarks");
    return;
  }
  for (auto _ : state) {
    if (!run_quietly({zev, "completion", "zsh"})) state.SkipWithError("zev-edev completion failed");
  }
}
BENCHMARK(BM_ZevEdevCompletionZsh)->Unit(benchmark::kMicrosecond)->UseRealTime();

void run_zev(benchmark::State& state, const std::vector<std::string>& args) {
  const std::string zev = zev_edev_path();
  if (access(zev.c_str(), X_OK) != 0) {
    state.SkipWithError("zev-edev not built next to the benchmarks");
    return;
  }
  std::vector<std::string> argv = {zev};
  argv.insert(argv.end(), args.begin(), args.end());
  for (auto _ : state) {
    if (!run_quietly(argv)) state.SkipWithError("zev-edev failed");
  }
}

std::string scratch_dir(const char* name) {
  std::string dir = std::filesystem::temp_directory_path() /
                    (std::string("zev-startup-bench-") + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// No up.lock: the probe, the report and the print.
void BM_ZevEdevNodeStatusStopped(benchmark::State& state) {
  const std::string dir = scratch_dir("stopped");
  run_zev(state, {"node", "status", "--state-dir", dir});
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ZevEdevNodeStatusStopped)->Unit(benchmark::kMicrosecond)->UseRealTime();

// This process holds the lifetime lock and serves the control channel, so
// the command also runs the authenticated status request.
void BM_ZevEdevNodeStatusReady(benchmark::State& state) {
  const std::string dir = scratch_dir("ready");
  const std::string node = dir + "/node";
  std::filesystem::create_directories(node);
  {
    auto lock = acquire_up_lock(node);
    if (!lock) {
      state.SkipWithError("up.lock");
      return;
    }
    auto st = std::make_shared<ControlState>();
    st->incarnation = std::string(32, 'a');
    st->report_json =
        zev::testing::sample_node_report(st->incarnation, static_cast<uint32_t>(getpid())).encode_json();
    ControlSecret secret;
    secret[5] = 9;
    auto listener = ControlListener::start(secret.clone(),
                                           control_operations_handler(st, std::make_shared<StopQueue>()));
    if (!listener) {
      state.SkipWithError("listener");
      return;
    }
    ControlFile f;
    f.incarnation = st->incarnation;
    f.port = (*listener)->port();
    f.secret = hex_encode(secret.span());
    f.pid = static_cast<uint32_t>(getpid());
    if (!f.write(node).ok()) {
      state.SkipWithError("control.json");
      return;
    }
    run_zev(state, {"node", "status", "--state-dir", dir});
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ZevEdevNodeStatusReady)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Beside BM_ZevEdevVersion: the supervisor's start, the commit and its
// orderly stop are what the command adds.
void BM_ZevEdevAdminCordonLocal(benchmark::State& state) {
  const std::string dir = scratch_dir("admin");
  const std::string identity = dir + "/op.toml";
  const std::string config = dir + "/config.toml";
  {
    std::FILE* f = std::fopen(identity.c_str(), "w");
    if (f == nullptr) {
      state.SkipWithError("identity file");
      return;
    }
    std::fputs(("seed_hex = \"" + std::string(62, '0') + "07\"\n").c_str(), f);
    std::fclose(f);
    std::filesystem::permissions(identity, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::FILE* c = std::fopen(config.c_str(), "w");
    if (c == nullptr) {
      state.SkipWithError("config file");
      return;
    }
    std::fclose(c);
    std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  run_zev(state, {"--config", config, "admin", "cordon", "7", "--local", "--identity", identity});
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ZevEdevAdminCordonLocal)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
