// What strangers' first handshake messages cost a node's peers. Two loopback
// nodes with a session and an echo service; a thread floods the server with
// well-formed message 1s (routed, each under a key that is not the mesh's,
// so the server pays its Diffie-Hellman before it can refuse) from 256
// loopback source addresses as fast as one thread sends. Measured: the echo
// call's p50 and p99 with no flood (Arg 0), beside the flood on a server
// without a handshake budget (Arg 1) and with the default one (Arg 2); the
// flood's rate, the message 1s the budget dropped, the process's CPU in
// cores, and whether the client's session to the server survived.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/serve_rpc.h"
#include "core/zori/connect.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/random.h"
#include "wire/session_keys.h"

namespace {

using namespace zev;
using SteadyClock = std::chrono::steady_clock;

constexpr int kSources = 256;
constexpr int kDistinctMessages = 512;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Pair {
  std::unique_ptr<Runtime> rt = bench_runtime(4);
  std::shared_ptr<ZoriNode> server;
  std::shared_ptr<ZoriNode> client = bench_loopback_node(*rt);
  std::vector<ServeHandle> handles;

  explicit Pair(uint64_t handshakes_per_second)
      : server(bench_loopback_node(*rt, 64, [handshakes_per_second](ZoriNodeConfig& c) {
          c.max_handshakes_per_second = handshakes_per_second;
        })) {
    bench_connect(*rt, client, server);
    auto served = serve_on_blocking_pool(*rt, [this] { return serve_bench_echo(server); });
    if (!served) std::abort();
    handles.push_back(std::move(*served));
  }
  bool call() {
    const SharedBytes body = SharedBytes::copy_of(Bytes(64, 0x61));
    auto r = rt->block_on([&]() -> asio::awaitable<Result<RpcResponse, RpcCallError>> {
                 co_return co_await call_rpc(client, server->node_id(), "bench.echo", body);
               }).value();
    return r.ok() && r->body.size() == 64;
  }
  bool session_up() { return client->sessions().session_of(server->node_id()) != nullptr; }
};

// Kept to exit: nodes and runtime die with the process.
Pair& pair(bool budget) {
  static Pair* with = new Pair(kMaxHandshakesPerSecond);
  static Pair* without = new Pair(0);
  return budget ? *with : *without;
}

// Message 1s under a made-up mesh key, each from its own made-up node, sent
// round-robin from 256 loopback addresses until stopped.
class StrangerFlood {
 public:
  explicit StrangerFlood(ZoriNode& target) {
    ByteArray<32> wrong{};
    wrong.fill(0x33);
    const SessionKey psk{std::span<const uint8_t, 32>(wrong)};
    for (int i = 0; i < kDistinctMessages; ++i) {
      const NodeId stranger = 0x5000'0000'0000'0000ull + static_cast<uint64_t>(i);
      auto start = start_session_handshake(psk, stranger, target.node_id(), target.noise_public_key());
      if (!start.ok()) std::abort();
      datagrams_.push_back(handshake_datagram(stranger, target.node_id(), start->first_message));
    }
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(target.local_addr().port);
    for (int i = 0; i < kSources; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl((127u << 24) | (9u << 16) | (uint32_t(i / 200) << 8) | uint32_t(1 + i % 200));
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) std::abort();
      sockets_.push_back(fd);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~StrangerFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : sockets_) ::close(fd);
  }
  uint64_t sent() const { return sent_.load(); }

 private:
  void run() {
    uint64_t i = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      const Bytes& d = datagrams_[i % datagrams_.size()];
      const int fd = sockets_[i % sockets_.size()];
      if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) > 0) {
        sent_.fetch_add(1, std::memory_order_relaxed);
      }
      ++i;
    }
  }

  std::vector<Bytes> datagrams_;
  std::vector<int> sockets_;
  sockaddr_in to_{};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

void BM_EchoBesideStrangerHandshakes(benchmark::State& state) {
  const int64_t mode = state.range(0);
  Pair& p = pair(mode != 1);
  if (!p.call()) {
    state.SkipWithError("the echo call failed before the flood");
    return;
  }
  std::unique_ptr<StrangerFlood> flood;
  if (mode != 0) flood = std::make_unique<StrangerFlood>(*p.server);
  const uint64_t dropped0 = p.server->sessions().refused.work_budget.load();
  LatencySamples lat;
  uint64_t failed = 0;
  const double cpu0 = cpu_seconds();
  const auto t0 = SteadyClock::now();
  for (auto _ : state) {
    const auto s = SteadyClock::now();
    if (!p.call()) ++failed;
    lat.add(SteadyClock::now() - s);
  }
  const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const uint64_t sent = flood ? flood->sent() : 0;
  flood.reset();
  lat.report(state);
  state.counters["failed_calls"] = double(failed);
  state.counters["flood_pps"] = wall > 0 ? double(sent) / wall : 0;
  state.counters["cpu_cores"] = wall > 0 ? cpu / wall : 0;
  state.counters["budget_dropped_per_s"] =
      wall > 0 ? double(p.server->sessions().refused.work_budget.load() - dropped0) / wall : 0;
  state.counters["session_up"] = p.session_up() ? 1 : 0;
  static const char* const kLabels[] = {"no flood", "flood, no budget", "flood, default budget"};
  state.SetLabel(kLabels[mode]);
}
BENCHMARK(BM_EchoBesideStrangerHandshakes)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(bench_min_time(3.0));

}  // namespace
