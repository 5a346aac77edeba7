// NAT traversal: goodput of one pair relayed and then direct after the
// upgrade, the time from both ends classified to both ends direct, the classification
// sweep's cost by peer count, and the idle upgrade scan over 1000 peers.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <thread>

#include "bench/bench_support.h"
#include "core/capabilities/capability_fold.h"
#include "core/identity/relay_registration.h"
#include "core/nat/classify.h"
#include "core/nat/direct_upgrade.h"
#include "core/relay/blind_relay_server.h"
#include "core/relay/relay_client.h"
#include "core/relay/relay_serve_state.h"
#include "core/relay/relay_service.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/egress/send_packet.h"
#include "core/zori/frame_arms.h"
#include "core/zori/session_tables.h"
#include "platform/secure_bytes.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using std::chrono::steady_clock;

// Counts the bytes of the frames of the id it is installed on.
class CountingArm final : public FrameArm {
 public:
  void on_frame(const DispatchFrame& f) override {
    bytes.fetch_add(f.payload.size(), std::memory_order_relaxed);
  }
  std::atomic<uint64_t> bytes{0};
};

constexpr SubprotocolId kBenchId = 0x0C02;  // an arm slot no node of this build fills

uint16_t free_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

struct BenchNode {
  std::shared_ptr<ZoriNode> node;
  std::shared_ptr<CountingArm> arm = std::make_shared<CountingArm>();
};

// Unclassified, as a node starts; it announces its Noise key so either end
// of the relayed session can run the upgrade's handshake.
std::optional<BenchNode> start_node(Runtime& rt) {
  const uint16_t port = free_port();
  ZoriNodeConfig c;
  c.bind_addr = SocketAddr::v4_loopback(port);
  c.advertise_noise_key = true;
  c.announce_spacing = WideDuration::from_millis(10);
  c.psk = SecretBytes<32>(std::span<const uint8_t, 32>(ByteArray<32>{}));
  auto built = rt.block_on(ZoriNode::build(EntityKeypair::generate(), std::move(c)));
  if (!built.ok() || !built->ok()) return std::nullopt;
  BenchNode n{std::move(built)->value()};
  n.node->dispatch_context().arms->install(kBenchId, n.arm);
  auto started = rt.block_on([&]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(n.node);
  });
  if (!started.ok() || !started->ok()) return std::nullopt;
  return n;
}

// What a committed sweep leaves on a loopback node (Open at its bound
// address, upgrades re-armed), then the re-announce the same tick runs.
bool classify_and_announce(Runtime& rt, BenchNode& n) {
  NatTraversal& nat = *n.node->nat();
  {
    std::lock_guard lock(nat.state.nat_state_lock);
    set_local_nat_class(nat, NatClass::Open);
    nat.state.local_reflex.store(std::optional<SocketAddr>(n.node->local_addr()));
  }
  auto announced = rt.block_on([&nat]() -> asio::awaitable<Status<std::string>> {
    co_return co_await nat.reannounce(WideDuration::from_secs(300));
  });
  return announced.ok() && announced->ok();
}

// Sends `frames` 1 KiB frames and returns the receiver's MB/s.
double goodput(Runtime& rt, BenchNode& from, BenchNode& to, uint64_t frames) {
  const uint64_t before = to.arm->bytes.load();
  const auto start = steady_clock::now();
  auto dest = to.node->node_id();
  auto egress = from.node->egress();
  (void)rt.block_on([egress, dest, frames]() -> asio::awaitable<void> {
    for (uint64_t i = 0; i < frames; ++i) {
      auto sent = co_await send_packet(egress, dest, kBenchId, Bytes(1024, 0x5A));
      (void)sent;
    }
  });
  const auto deadline = steady_clock::now() + std::chrono::seconds(2);
  while (to.arm->bytes.load() - before < frames * 1024 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double secs = std::chrono::duration<double>(steady_clock::now() - start).count();
  return static_cast<double>(to.arm->bytes.load() - before) / secs / 1e6;
}

bool is_direct(BenchNode& at, BenchNode& peer) {
  auto e = at.node->sessions().get_by_node(peer.node->node_id());
  return e && e->path.addr() == PeerAddr::udp(peer.node->local_addr());
}

// One pair meets through an in-process relay unclassified and sends
// relayed; then both ends are classified Open and announce it, and their
// own upgrade tasks move the pair to a direct session; then it sends
// direct. to_direct_ms runs from the classification to both ends direct.
void BM_NatUpgradeGoodputAndTimeToDirect(benchmark::State& state) {
  auto rt = bench_runtime(4);
  auto bound = bind_relay_sockets(rt->executor(), SocketAddr::v4_loopback(0));
  if (!bound.ok()) {
    state.SkipWithError("relay bind failed");
    return;
  }
  const SocketAddr relay_addr = SocketAddr::v4_loopback(bound->udp->local_endpoint().port());
  auto relay_state = std::make_shared<RelayServeState>(
      bound->udp, std::move(BlindRelayServer::create({})).value(), SystemClock::instance());
  auto relay_task = spawn(*rt, serve_relay(relay_state, *bound));
  const uint64_t frames = static_cast<uint64_t>(state.range(0));
  double relayed = 0, direct = 0, to_direct_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = start_node(*rt);
    auto b = start_node(*rt);
    if (!a || !b) {
      state.SkipWithError("node start failed");
      return;
    }
    RelayClients ca = RelayClients::of_node(*a->node, *rt);
    RelayClients cb = RelayClients::of_node(*b->node, *rt);
    auto client_b = cb.get_or_create(relay_addr);
    auto client_a = ca.get_or_create(relay_addr);
    auto reg = rt->block_on([&]() -> asio::awaitable<Result<Duration, RelayClientError>> {
      co_return co_await client_b->register_node(*b->node->keypair());
    });
    auto ch = rt->block_on([&]() -> asio::awaitable<Result<uint32_t, RelayClientError>> {
      co_return co_await client_a->open(registration_id(b->node->keypair()->entity_id().bytes));
    });
    if (!reg.ok() || !reg->ok() || !ch.ok() || !ch->ok()) {
      state.SkipWithError("relay registration failed");
      return;
    }
    auto conn = rt->block_on([&]() -> asio::awaitable<Result<NodeId, AdapterError>> {
      co_return co_await a->node->connect_via(PeerAddr::relayed(relay_addr, **ch),
                                              b->node->noise_public_key(), b->node->node_id());
    });
    if (!conn.ok() || !conn->ok()) {
      state.SkipWithError("relayed connect failed");
      return;
    }
    relayed = goodput(*rt, *a, *b, frames);
    state.ResumeTiming();

    const auto classified = steady_clock::now();
    if (!classify_and_announce(*rt, *a) || !classify_and_announce(*rt, *b)) {
      state.SkipWithError("announce failed");
      return;
    }
    while (!(is_direct(*a, *b) && is_direct(*b, *a)) &&
           steady_clock::now() - classified < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    to_direct_ms =
        std::chrono::duration<double, std::milli>(steady_clock::now() - classified).count();
    state.PauseTiming();
    direct = goodput(*rt, *a, *b, frames);
    for (auto* n : {&*a, &*b}) {
      (void)rt->block_on([node = n->node]() -> asio::awaitable<void> { (void)co_await node->shutdown(); });
    }
    state.ResumeTiming();
  }
  state.counters["relayed_MBps"] = relayed;
  state.counters["direct_MBps"] = direct;
  state.counters["direct_over_relayed"] = relayed > 0 ? direct / relayed : 0;
  state.counters["to_direct_ms"] = to_direct_ms;
  state.counters["to_direct_over_2s_target"] = to_direct_ms / 2000.0;
  relay_task.abort();
  rt->stop();
}
BENCHMARK(BM_NatUpgradeGoodputAndTimeToDirect)
    ->Arg(full_or_smoke(4096, 64))
    ->Iterations(1)
    ->Repetitions(full_or_smoke(5, 1))
    ->Unit(benchmark::kMillisecond);

// A NAT view over `peers` peers, each reached straight at its own address.
NatNode fake_nat_node(Runtime& rt, size_t peers, std::shared_ptr<CapabilityFold> fold) {
  NatNode n;
  n.node_id = 1;
  n.bound = SocketAddr::v4({10, 0, 0, 2}, 4000);
  n.clock = &SystemClock::instance();
  n.runtime = &rt;
  n.sessions = std::make_shared<SessionLayer>(SystemClock::instance());
  n.blocked = std::make_shared<PartitionedPeers>();
  n.nat = std::make_shared<NatTraversal>(1, SystemClock::instance(), NatTraversalSettings{},
                                         std::nullopt, std::make_shared<KeepAliveObservers>());
  n.capabilities = fold;
  for (size_t i = 0; i < peers; ++i) {
    const NodeId id = 100 + i;
    const SocketAddr a = SocketAddr::v4({10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 4000);
    n.sessions->peers->insert(id, PeerEntry{PeerPath::direct(PeerAddr::relayed(a, 1)), nullptr, id, {}, std::nullopt});
  }
  return n;
}

asio::awaitable<Result<SocketAddr, std::string>> instant_reply(NatNode, NodeId peer) {
  co_return SocketAddr::v4({203, 0, 113, 5}, static_cast<uint16_t>(4000 + (peer & 1)));
}

// One sweep whose probes answer at once: the sweep's own cost (spawning,
// joining, classifying, committing) by peer count; ratio against 2 peers.
void BM_NatSweep(benchmark::State& state) {
  auto rt = bench_runtime(4);
  ManualClock unused;
  auto fold = std::make_shared<CapabilityFold>(unused);
  const NatNode node = fake_nat_node(*rt, static_cast<size_t>(state.range(0)), fold);
  for (auto _ : state) {
    auto r = rt->block_on([node]() -> asio::awaitable<void> {
      co_await classify_nat_sweep(node, instant_reply);
    });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  rt->stop();
}
BENCHMARK(BM_NatSweep)->ZEV_BENCH_SIZES(2, 10, 100)->Unit(benchmark::kMicrosecond);

// The upgrade task's once-a-second scan with 1000 relayed peers, every one
// already done: the idle CPU cost per second is one scan.
void BM_NatIdleUpgradeScan(benchmark::State& state) {
  auto rt = bench_runtime(1);
  ManualClock unused;
  auto fold = std::make_shared<CapabilityFold>(unused);
  const NatNode node = fake_nat_node(*rt, 1000, fold);
  // Done on the relayed path each is on, so the scan finds none moved.
  for (size_t i = 0; i < 1000; ++i) {
    const SocketAddr a = SocketAddr::v4({10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 4000);
    node.nat->upgrade_states->mark_done(100 + i, PeerAddr::relayed(a, 1));
  }
  for (auto _ : state) {
    auto begun = begin_due_upgrades(node, *node.nat->upgrade_states);
    benchmark::DoNotOptimize(begun);
  }
  rt->stop();
}
BENCHMARK(BM_NatIdleUpgradeScan)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zev
