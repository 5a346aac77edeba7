// `zev-edev leave` on a running device with 16 subscribed standalone
// channel relations whose publisher has gone silent (stopped with SIGSTOP),
// beside `leave` on a device of the same mesh with no relations, in the same
// run. Two real `up`s per case: the enroller, which serves the 16 channels
// and mints the links, and the device, which redeems them with `channel
// join`. Each iteration sets up fresh devices (untimed); the time is the
// leave's, start to exit, and `extra_s` is how much longer the leave with
// the silent publisher took. The smoke run uses one relation.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_smoke.h"
#include "bench/bench_support.h"
#include "core/identity/entity.h"
#include "platform/hex.h"


namespace {

using namespace zev;
using Steady = std::chrono::steady_clock;
using nlohmann::json;

// What a short command prints as JSON, or nothing when it fails.
std::optional<json> run_json(const std::vector<std::string>& args) {
  auto text = capture_output(args);
  if (!text) return std::nullopt;
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> b;
  b.fill(v);
  return b;
}

std::string identity_file(const std::string& path, uint8_t fill) {
  std::ofstream(path) << "seed_hex = \"" << hex_encode(filled(fill)) << "\"\n";
  chmod(path.c_str(), 0600);
  return path;
}

std::string entity_hex(uint8_t fill) { return hex_encode(EntityKeypair::from_secret(filled(fill)).entity_id().span()); }

// The enroller: serves `channels` channels under one root and mints links.
struct Enroller {
  std::string zev = zev_edev_path();
  std::string dir;
  RunningChild up;
  int channels = 0;
  std::string failure;

  Enroller(const std::string& scratch, int n) : dir(scratch + "/owner"), channels(n) {
    const std::string root = identity_file(scratch + "/root.toml", 0x51);
    const std::string issuer = identity_file(scratch + "/issuer.toml", 0x52);
    std::vector<std::string> args{zev, "up", "--state-dir", dir, "--bind", "127.0.0.1:0", "--enroll",
                                  "--no-port-mapping", "--issuer-identity", issuer};
    for (int i = 0; i < n; ++i) {
      const std::string grant = scratch + "/c" + std::to_string(i) + ".grant.json";
      if (!run_json({zev, "channel", "issue-grant", "--root-identity", root, "--issuer", entity_hex(0x52), "--channel",
                     name(i), "--ttl", "1d", "--out", grant, "--output", "json"})) {
        failure = "channel issue-grant failed";
        return;
      }
      args.insert(args.end(), {"--channel-grant", grant});
    }
    if (!up.start(args) || !up.wait_line("\"event\":\"ready\"")) {
      failure = "up --enroll did not become ready";
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (!run_json({zev, "channel", "serve", name(i), "--token-root", entity_hex(0x51), "--state-dir", dir, "--output",
                     "json"})) {
        failure = "channel serve failed";
        return;
      }
    }
  }
  static std::string name(int i) { return "c" + std::to_string(i); }

  // A joined device with `relations` subscribed channel relations, running.
  bool device(const std::string& device_dir, int relations, RunningChild& node) {
    auto invite = run_json({zev, "invite", "create", "--state-dir", dir, "--ttl", "1h", "--output", "json"});
    if (!invite || !invite->contains("token")) return false;
    auto joined = run_json({zev, "join", (*invite)["token"], "--state-dir", device_dir, "--yes", "--output", "json"});
    if (!joined || (*joined)["state"] != "joined") return false;
    if (!node.start({zev, "up", "--state-dir", device_dir, "--bind", "127.0.0.1:0"}) || !node.wait_line("\"event\":\"ready\"")) return false;
    for (int i = 0; i < relations; ++i) {
      auto link = run_json({zev, "channel", "invite", name(i), "--rights", "subscribe", "--state-dir", dir, "--ttl",
                            "1h", "--output", "json"});
      if (!link || !link->contains("token")) return false;
      auto r = run_json({zev, "channel", "join", (*link)["token"], "--yes", "--state-dir", device_dir, "--output",
                         "json"});
      if (!r || (*r)["subscribed"] != true) return false;
    }
    return true;
  }
};

// One `leave` of a running device: its wall time, or nothing when it failed
// or the node did not stop.
std::optional<double> timed_leave(const std::string& zev, const std::string& device_dir, RunningChild& node) {
  const auto t0 = Steady::now();
  auto left = run_json({zev, "leave", "--state-dir", device_dir, "--output", "json"});
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  node.stop(std::chrono::seconds(30));
  if (!left || (*left)["newly_left"] != true || (*left)["runtime"] != "stopped") return std::nullopt;
  return secs;
}

void BM_LeaveWithSilentPublisherBesideNone(benchmark::State& state) {
  const int relations = bench_smoke() ? 1 : 16;
  char tmpl[] = "/tmp/zev-leave-bench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) return state.SkipWithError("no scratch directory");
  const std::string scratch = made;
  // Every program it starts keeps to the scratch directory.
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    setenv(var, (scratch + "/home").c_str(), 1);
  }
  double with_secs = 0;
  double none_secs = 0;
  int n = 0;
  {
    Enroller owner(scratch, relations);
    if (!owner.failure.empty()) {
      std::filesystem::remove_all(scratch);
      return state.SkipWithError(owner.failure.c_str());
    }
    for (auto _ : state) {
      const std::string busy = scratch + "/busy-" + std::to_string(n);
      const std::string idle = scratch + "/idle-" + std::to_string(n++);
      RunningChild busy_node;
      RunningChild idle_node;
      if (!owner.device(busy, relations, busy_node) || !owner.device(idle, 0, idle_node)) {
        state.SkipWithError("a device could not be set up");
        break;
      }
      kill(owner.up.pid, SIGSTOP);
      auto with = timed_leave(owner.zev, busy, busy_node);
      kill(owner.up.pid, SIGCONT);
      auto none = timed_leave(owner.zev, idle, idle_node);
      if (!with || !none) {
        state.SkipWithError("a leave failed");
        break;
      }
      with_secs += *with;
      none_secs += *none;
      state.SetIterationTime(*with);
    }
  }
  std::filesystem::remove_all(scratch);
  if (n == 0) return;
  state.counters["relations"] = relations;
  state.counters["leave_s"] = with_secs / n;
  state.counters["none_s"] = none_secs / n;
  state.counters["extra_s"] = (with_secs - none_secs) / n;
}
BENCHMARK(BM_LeaveWithSilentPublisherBesideNone)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
