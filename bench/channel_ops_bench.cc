// The operations commands as whole processes, each beside what it is
// measured against in the same run: `channel status` and `channel publish`
// against a running `up` beside `node status` (the same control round trip)
// and /bin/true; `cap announce` beside `openssl pkeyutl -sign -rawin` with an
// Ed25519 key over a payload of the announcement's size; `channel
// issue-grant` as a process, and in this process with the share of its time
// spent in fsync; `cap nodes --local`, which starts and drops a temporary
// supervisor around one snapshot read, beside `version`.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "cli/commands/channel.h"
#include "cli/output/printer.h"
#include "core/identity/entity.h"
#include "platform/hex.h"
#include "platform/system_file_ops.h"

namespace {

using namespace zev;

const char kSeedHex[] = "5151515151515151515151515151515151515151515151515151515151515151";

std::string bench_dir(const char* name) {
  std::string dir = std::filesystem::temp_directory_path() /
                    (std::string("zev-ops-bench-") + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void write_file(const std::string& path, const std::string& text, std::filesystem::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, mode);
}

std::string identity_file(const std::string& dir) {
  const std::string path = dir + "/op.toml";
  write_file(path, std::string("seed_hex = \"") + kSeedHex + "\"\n", std::filesystem::perms::owner_read |
                                                                        std::filesystem::perms::owner_write);
  return path;
}

bool have_zev(benchmark::State& state) {
  if (access(zev_edev_path().c_str(), X_OK) == 0) return true;
  state.SkipWithError("zev-edev not built next to the benchmarks");
  return false;
}

void run_each(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    if (!run_quietly(argv)) {
      state.SkipWithError("command failed");
      break;
    }
  }
}

void BM_BinTrue(benchmark::State& state) { run_each(state, {"/bin/true"}); }
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One `up` for the control round trips, stopped after the last of them.
// The benchmark program ends with quick_exit, which runs no static
// destructors, so the stop is registered with at_quick_exit as well.
struct RunningUp {
  std::string dir = bench_dir("up");
  UpProcess up;
  bool ready = false;

  RunningUp() { ready = up.start(zev_edev_path(), dir); }
  ~RunningUp() { stop(); }
  void stop() {
    if (ready) {
      kill(up.pid, SIGTERM);
      (void)up.reap();
      ready = false;
    }
    std::filesystem::remove_all(dir);
  }
};

RunningUp& running_up();

void stop_running_up() { running_up().stop(); }

RunningUp& running_up() {
  static RunningUp node;
  static const bool stop_registered = std::at_quick_exit(stop_running_up) == 0;
  (void)stop_registered;
  return node;
}

void control_round_trip(benchmark::State& state, std::vector<std::string> args) {
  if (!have_zev(state)) return;
  RunningUp& node = running_up();
  if (!node.ready) {
    state.SkipWithError("up did not become ready");
    return;
  }
  std::vector<std::string> argv = {zev_edev_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--state-dir", node.dir});
  run_each(state, argv);
}

void BM_NodeStatus(benchmark::State& state) { control_round_trip(state, {"node", "status"}); }
BENCHMARK(BM_NodeStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ChannelStatus(benchmark::State& state) { control_round_trip(state, {"channel", "status"}); }
BENCHMARK(BM_ChannelStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();

// An open channel without subscribers: the command, the round trip and the
// node's publish path up to its fan-out.
void BM_ChannelPublish(benchmark::State& state) {
  control_round_trip(state, {"channel", "publish", "bench", "--data", std::string(256, 'p')});
}
BENCHMARK(BM_ChannelPublish)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline signs as many bytes as the announcement's signed payload.
void BM_CapAnnounce(benchmark::State& state) {
  if (!have_zev(state)) return;
  const std::string dir = bench_dir("announce");
  const std::string key = identity_file(dir);
  run_each(state, {zev_edev_path(), "cap", "announce", "--key", key, "--tag", "zrpc:bench", "--allow-node", "7"});
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CapAnnounce)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OpensslEd25519Sign(benchmark::State& state) {
  const std::string dir = bench_dir("openssl");
  const std::string key = dir + "/ed25519.pem";
  const std::string payload = dir + "/payload";
  // About the size of the signed payload of the announcement above.
  write_file(payload, std::string(200, 'a'), std::filesystem::perms::owner_all);
  if (!run_quietly({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key})) {
    state.SkipWithError("openssl cannot make an Ed25519 key");
    std::filesystem::remove_all(dir);
    return;
  }
  run_each(state, {"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", payload, "-out",
                   dir + "/sig"});
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpensslEd25519Sign)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ChannelIssueGrant(benchmark::State& state) {
  if (!have_zev(state)) return;
  const std::string dir = bench_dir("grant");
  const std::string key = identity_file(dir);
  run_each(state, {zev_edev_path(), "channel", "issue-grant", "--root-identity", key, "--issuer",
                   std::string(64, 'e'), "--channel", "bench", "--out", dir + "/grant.json", "--force"});
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ChannelIssueGrant)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Version(benchmark::State& state) {
  if (!have_zev(state)) return;
  run_each(state, {zev_edev_path(), "version"});
}
BENCHMARK(BM_Version)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CapNodesLocal(benchmark::State& state) {
  if (!have_zev(state)) return;
  run_each(state, {zev_edev_path(), "cap", "nodes", "--local"});
}
BENCHMARK(BM_CapNodesLocal)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The file system's calls with the time spent in fsync added up.
class TimedFsyncOps final : public SystemFileOps {
 public:
  SysStatus fsync(int fd) override {
    const auto start = std::chrono::steady_clock::now();
    SysStatus r = SystemFileOps::fsync(fd);
    spent += std::chrono::steady_clock::now() - start;
    return r;
  }
  std::chrono::steady_clock::duration spent{};
};

class NullOut final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view) override { return {}; }
};

// The grant issued in this process: fsync_share is the part of the run the
// publication's flushes (stage and directory) take.
void BM_IssueGrantFsyncShare(benchmark::State& state) {
  const std::string dir = bench_dir("grant-share");
  IssueGrantArgs a;
  a.root_identity = identity_file(dir);
  a.issuer = std::string(64, 'e');
  a.channel = "bench";
  a.out = dir + "/grant.json";
  a.force = true;
  TimedFsyncOps ops;
  NullOut out;
  const ChannelContext ctx{"default", OutputFormat::Json, &out, &ops};
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!channel_command(ChannelCommand(a), ctx).ok()) {
      state.SkipWithError("issue-grant failed");
      break;
    }
    total += std::chrono::steady_clock::now() - start;
  }
  if (total.count() > 0) {
    state.counters["fsync_share"] = static_cast<double>(ops.spent.count()) / static_cast<double>(total.count());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IssueGrantFsyncShare)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
