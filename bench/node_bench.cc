// What a node costs: resident memory per installed session with the default
// builder pool, and the time to open a session to a peer on loopback.
#include <benchmark/benchmark.h>

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "bench/bench_support.h"
#include "core/zori/connect.h"
#include "core/zori/install.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "platform/random.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"
#include "wire/routing_header.h"
#include "wire/session_keys.h"

namespace zev {
namespace {

size_t heap_bytes() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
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

// Installs `state.range(0)` sessions, one per peer, with the configuration's
// default pool of 64 builders, and reports the resident memory they add.
void BM_SessionMemory(benchmark::State& state) {
  const size_t sessions = static_cast<size_t>(state.range(0));
  const size_t pool = ZoriNodeConfig().builder_pool_size;
  for (auto _ : state) {
    SessionLayer layer;
    layer.node_id = 1;
    layer.node_instance = 0xBE9C4;
    layer.builder_pool_size = pool;
    const size_t before = rss_bytes();
    const size_t heap_before = heap_bytes();
    const PeerAddr addr = PeerAddr::udp(InetAddr::v4_loopback(9));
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
BENCHMARK(BM_SessionMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads routed datagrams off the node's socket until it shuts down; each goes
// to `on` (its header, the message after the headers, the sender), and what
// `on` answers is sent back to the sender.
using OnRouted =
    std::function<std::optional<Bytes>(const RoutingHeader&, ByteSpan message, const InetAddr& from)>;

asio::awaitable<void> receive_routed(std::shared_ptr<ZoriNode> node, OnRouted on) {
  Bytes buf(8192);
  auto shutdown = node->shutdown_signal();
  for (;;) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    auto n = co_await shutdown->until(node->transport()->socket().async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec)));
    if (!n.ok()) co_return;
    if (ec) continue;
    ByteSpan d(buf.data(), *n);
    auto rh = RoutingHeader::read(d);
    if (!rh || d.size() < kMinRoutedDatagram) continue;
    auto src = InetAddr::from_sockaddr(from.data(), static_cast<unsigned>(from.size()));
    if (!src) continue;
    auto reply = on(*rh, d.subspan(kRoutingHeaderSize + kPacketHeaderSize), *src);
    if (reply) (void)co_await node->transport()->send_to(*src, *reply);
  }
}

// The responder side for the benchmark: answers message 1 and installs the
// session, as the inbound path does.
asio::awaitable<void> respond(std::shared_ptr<ZoriNode> node) {
  ZoriNode* n = node.get();
  return receive_routed(std::move(node), [n](const RoutingHeader& rh, ByteSpan msg,
                                             const InetAddr& src) -> std::optional<Bytes> {
    auto out = respond_to_first_message(*n->psk(), n->noise_keypair()->secret, n->node_id(),
                                        rh.source_id, msg);
    if (!out.ok()) return std::nullopt;
    install_session(n->sessions(), out->initiator_node_id,
                    PeerPath::forwarded(std::nullopt, PeerAddr::udp(src), false), out->keys,
                    out->keys.handshake_hash, std::nullopt);
    return handshake_datagram(n->node_id(), out->initiator_node_id, out->second_message);
  });
}

// The reply to message 1 reaches the initiator through this loop.
asio::awaitable<void> complete(std::shared_ptr<ZoriNode> node) {
  ZoriNode* n = node.get();
  return receive_routed(std::move(node), [n](const RoutingHeader& rh, ByteSpan msg,
                                             const InetAddr&) -> std::optional<Bytes> {
    (void)n->pending_handshakes()->complete(rh.source_id, rh.hop_count, msg);
    return std::nullopt;
  });
}

std::shared_ptr<ZoriNode> bench_node(Runtime& rt, size_t pool) {
  ZoriNodeConfig c;
  c.bind_addr = InetAddr::v4_loopback(0);
  ByteArray<32> psk{};
  psk.fill(0x42);
  c.psk = SecretBytes<32>(std::span<const uint8_t, 32>(psk));
  c.builder_pool_size = pool;
  auto r = rt.block_on(ZoriNode::build(EntityKeypair::generate(), std::move(c)));
  if (!r.ok() || !r->ok()) bug("bench node build failed");
  return std::move(*r).value();
}

// One session opened per iteration (each replaces the previous one); the
// pool size is the argument, since both sides fill a pool per session.
void BM_ConnectVia(benchmark::State& state) {
  auto rt = bench_runtime();
  const size_t pool = static_cast<size_t>(state.range(0));
  auto a = bench_node(*rt, pool);
  auto b = bench_node(*rt, pool);
  auto ha = spawn(*rt, complete(a));
  auto hb = spawn(*rt, respond(b));
  const PeerAddr to = PeerAddr::udp(b->local_addr());
  (void)rt->block_on([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto r = co_await a->connect_via(to, b->noise_public_key(), b->node_id());
      if (!r.ok()) bug("bench connect failed: " + r.error().to_string());
    }
  });
  a->shutdown_signal()->set();
  b->shutdown_signal()->set();
  (void)ha.blocking_join();
  (void)hb.blocking_join();
}
BENCHMARK(BM_ConnectVia)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zev
