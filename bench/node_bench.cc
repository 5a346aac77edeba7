// What a node costs: resident memory per installed session with the default
// builder pool, the time to open a session to a peer on loopback, and the
// CPU of an idle started node.
#include <benchmark/benchmark.h>


#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>
#include <memory>

#include "bench/bench_support.h"
#include "core/zori/install.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/random.h"
#include "platform/runtime.h"
#include "wire/session_keys.h"

namespace zev {
namespace {

size_t heap_bytes() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

SecretBytes<32> random_key() {
  ByteArray<32> b;
  random_bytes(b, "FATAL: bench keys");
  return SecretBytes<32>(std::span<const uint8_t, 32>(b));
}

SessionKeys keys_for(SessionId id) {
  SessionKeys k;
  k.tx_key = random_key();
  k.rx_key = random_key();
  k.route_hop_tx_key = random_key();
  k.route_hop_rx_key = random_key();
  k.session_id = id;
  return k;
}

// Installs `state.range(0)` sessions, one per peer, with pools of
// `state.range(1)` builders (the default and a small one), and reports the
// memory they add.
void BM_SessionMemory(benchmark::State& state) {
  const size_t sessions = static_cast<size_t>(state.range(0));
  const size_t pool = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    SessionLayer layer(SystemClock::instance());
    layer.node_id = 1;
    layer.node_instance = 0xBE9C4;
    layer.builder_pool_size = pool;
    const size_t before = rss_bytes();
    const size_t heap_before = heap_bytes();
    const PeerAddr addr = PeerAddr::udp(SocketAddr::v4_loopback(9));
    for (size_t i = 0; i < sessions; ++i) {
      install_session(layer, 100 + i, PeerPath::forwarded(std::nullopt, addr, false),
                      keys_for(i + 1), std::nullopt, std::nullopt);
    }
    const size_t after = rss_bytes();
    const size_t heap_after = heap_bytes();
    // Allocated is what the pools hold; resident is what was touched so far.
    state.counters["heap_per_session_KiB"] =
        static_cast<double>(heap_after - heap_before) / 1024.0 / static_cast<double>(sessions);
    state.counters["sessions"] = static_cast<double>(sessions);
    state.counters["rss_total_MiB"] = static_cast<double>(after - before) / (1 << 20);
    state.counters["rss_per_session_KiB"] =
        static_cast<double>(after - before) / 1024.0 / static_cast<double>(sessions);
  }
}
BENCHMARK(BM_SessionMemory)
    ->Args({full_or_smoke(1000, 10), static_cast<int64_t>(ZoriNodeConfig().builder_pool_size)})
    ->Args({full_or_smoke(1000, 10), 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

std::shared_ptr<ZoriNode> bench_node(Runtime& rt, size_t pool) {
  ZoriNodeConfig c;
  c.bind_addr = SocketAddr::v4_loopback(0);
  ByteArray<32> psk{};
  psk.fill(0x42);
  c.psk = SecretBytes<32>(std::span<const uint8_t, 32>(psk));
  c.builder_pool_size = pool;
  // A connect's cost, not the pace one address is answered at under the
  // handshake budget.
  c.max_handshakes_per_second = 0;
  auto r = rt.block_on(ZoriNode::build(EntityKeypair::generate(), std::move(c)));
  if (!r.ok() || !r->ok()) bug("bench node build failed");
  return std::move(*r).value();
}

void start(Runtime& rt, const std::shared_ptr<ZoriNode>& node) {
  auto r = rt.block_on([&]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(node);
  });
  if (!r.ok() || !r->ok()) bug("bench node start failed");
}

void stop(Runtime& rt, const std::shared_ptr<ZoriNode>& node) {
  (void)rt.block_on([&]() -> asio::awaitable<void> { (void)co_await node->shutdown(); });
}

// One session opened per iteration (each replaces the previous one) between
// two started nodes; the pool size is the argument, since both sides fill a
// pool per session.
void BM_ConnectVia(benchmark::State& state) {
  auto rt = bench_runtime();
  const size_t pool = static_cast<size_t>(state.range(0));
  auto a = bench_node(*rt, pool);
  auto b = bench_node(*rt, pool);
  start(*rt, a);
  start(*rt, b);
  const PeerAddr to = PeerAddr::udp(b->local_addr());
  (void)rt->block_on([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto r = co_await a->connect_via(to, b->noise_public_key(), b->node_id());
      if (!r.ok()) bug("bench connect failed: " + r.error().message());
    }
  });
  stop(*rt, a);
  stop(*rt, b);
}
BENCHMARK(BM_ConnectVia)->ZEV_BENCH_SIZES(1, 64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Process CPU of one started node with no peers over 10 s (its receive
// loops, heartbeat, grant and acknowledgement loops, router and
// maintenance), as a share of one core.
void BM_IdleStartedNodeCpu(benchmark::State& state) {
  auto rt = bench_runtime();
  auto node = bench_node(*rt, 4);
  start(*rt, node);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double share = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(full_or_smoke<std::chrono::milliseconds>(std::chrono::seconds(10),
                                                                        std::chrono::milliseconds(100)));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    share = (process_cpu_seconds() - cpu0) / wall;
  }
  state.counters["cpu_share_of_one_core"] = share;
  stop(*rt, node);
}
BENCHMARK(BM_IdleStartedNodeCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zev
