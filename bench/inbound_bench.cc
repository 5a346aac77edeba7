// Receive-path throughput: datagrams per second drained from a loopback UDP
// socket by the inbound receive loop's body (batched receive, relay unwrap,
// header parse, session lookup, open, anti-replay, dispatch to an arm),
// beside a plain recvfrom loop on the same socket pair, for 1200- and
// 8192-byte sealed packets. Also counts heap allocations per datagram on
// the inbound path.
//
// Each iteration first fills the receive buffer with a batch of datagrams
// (timing paused, packets sealed by the peer), then times draining it.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bench/bench_smoke.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/frame_arms.h"
#include "core/zori/inbound/receive_loops.h"
#include "core/zori/inbound/relay_unwrap.h"
#include "core/zori/inbound/route_inbound.h"
#include "core/zori/install.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "wire/packet_builder.h"
#include "wire/session_keys.h"

// The replaced operator new and delete below are malloc and free; after
// inlining g++ 12 pairs the library's allocations with the wrong ones and
// warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Heap allocations made while counting is on.
static std::atomic<bool> g_counting{false};
static std::atomic<uint64_t> g_allocations{0};

void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace zev;

constexpr size_t kBatch = 256;
constexpr NodeId kOwn = 0x1001, kPeer = 0x7001;

int udp_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

// Counts frames; keeps nothing.
struct CountingArm final : FrameArm {
  uint64_t frames = 0;
  void on_frame(const DispatchFrame& f) override {
    auto e = f.events();
    while (e.next()) {
    }
    ++frames;
  }
};

struct Pair {
  int rx = udp_socket();
  int tx = udp_socket();
  sockaddr_storage rx_addr{};
  socklen_t rx_len = sizeof rx_addr;
  SocketAddr tx_inet;

  SessionKeys ours, theirs;
  PacketBuilder builder;
  DispatchContext node;
  std::shared_ptr<CountingArm> arm = std::make_shared<CountingArm>();
  ReceiveBatch batch;
  Bytes plain_buf = Bytes(ReceiveBatch::kSlotSize);

  Pair() {
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&rx_addr), &rx_len);
    sockaddr_storage ta;
    socklen_t tl = sizeof ta;
    ::getsockname(tx, reinterpret_cast<sockaddr*>(&ta), &tl);
    tx_inet = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ta), tl);

    auto statics = generate_noise_keypair();
    ByteArray<32> raw;
    raw.fill(0x5A);
    SessionKey psk(std::span<const uint8_t, 32>{raw});
    auto prologue = handshake_prologue(kPeer, kOwn);
    auto ini = NoiseHandshake::initiator(psk, statics.public_key, prologue).value();
    auto res = NoiseHandshake::responder(psk, statics.secret, prologue).value();
    Bytes id(8, 0);
    (void)res.read_message(ini.write_message(id).value()).value();
    (void)ini.read_message(res.write_message({}).value()).value();
    theirs = std::move(ini).into_session_keys().value();
    ours = std::move(res).into_session_keys().value();
    builder = PacketBuilder(theirs.tx_key, std::make_shared<std::atomic<uint64_t>>(0),
                            theirs.session_id);

    node.settings.node_id = kOwn;
    node.sessions = std::make_shared<SessionLayer>(SystemClock::instance());
    node.sessions->node_id = kOwn;
    node.sessions->builder_pool_size = 2;
    install_session(*node.sessions, kPeer, PeerPath::forwarded(std::nullopt, PeerAddr::udp(tx_inet), false),
                    ours, ours.handshake_hash, std::nullopt);
    node.arms->install(0x0A01, arm);  // an ungated id, as channel data is
  }

  void send_plain(size_t n, size_t size) {
    Bytes d(size, 0xAB);
    for (size_t i = 0; i < n; ++i) send(d);
  }
  void send_sealed(size_t n, size_t size) {
    Bytes ev(size - kPacketHeaderSize - kPacketTagSize - 4, 0xCD);
    ByteSpan spans[] = {ev};
    for (size_t i = 0; i < n; ++i) {
      SharedBytes p = builder.build_subprotocol(kNoStream, 0, spans, 0, 0x0A01);
      send(p);
    }
  }
  void send(ByteSpan d) {
    (void)::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&rx_addr), rx_len);
  }

  uint64_t drain_plain() {
    uint64_t n = 0;
    for (;;) {
      sockaddr_storage from;
      socklen_t fl = sizeof from;
      ssize_t r = ::recvfrom(rx, plain_buf.data(), plain_buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fl);
      if (r < 0) return n;
      benchmark::DoNotOptimize(plain_buf.data());
      ++n;
    }
  }

  // Only the batched receive, for the split of the costs.
  uint64_t drain_batch_only() {
    uint64_t n = 0;
    for (;;) {
      int got = batch.receive(rx);
      if (got <= 0) return n;
      for (int i = 0; i < got; ++i) benchmark::DoNotOptimize(batch.take(static_cast<size_t>(i)));
      n += static_cast<uint64_t>(got);
    }
  }

  // The receive loop's body, without its readiness wait.
  uint64_t drain_inbound() {
    uint64_t n = 0;
    for (;;) {
      int got = batch.receive(rx);
      if (got <= 0) return n;
      for (int i = 0; i < got; ++i) {
        auto bytes = batch.take(static_cast<size_t>(i));
        auto source = batch.source(static_cast<size_t>(i));
        if (!bytes || !source) continue;
        auto routable = unwrap_relay_datagram(std::move(*bytes), std::move(*source), *node.relays);
        if (routable) route_inbound_datagram(std::move(routable->bytes), routable->source, node, true);
      }
      n += static_cast<uint64_t>(got);
    }
  }
};

Pair& pair() {
  static Pair p;
  return p;
}

// Sends batches of plain datagrams untimed and times `drain` taking them in;
// the number it took is the result.
uint64_t time_plain_drain(benchmark::State& state, uint64_t (Pair::*drain)()) {
  Pair& p = pair();
  const size_t size = static_cast<size_t>(state.range(0));
  uint64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.send_plain(kBatch, size);
    state.ResumeTiming();
    total += (p.*drain)();
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  return total;
}

void BM_PlainRecvfrom(benchmark::State& state) {
  const uint64_t total = time_plain_drain(state, &Pair::drain_plain);
  state.counters["delivered"] = benchmark::Counter(static_cast<double>(total) /
                                                   static_cast<double>(state.iterations() * kBatch));
}

void BM_InboundLoop(benchmark::State& state) {
  Pair& p = pair();
  const size_t size = static_cast<size_t>(state.range(0));
  uint64_t total = 0, allocations = 0;
  const uint64_t frames_before = p.arm->frames;
  for (auto _ : state) {
    state.PauseTiming();
    p.send_sealed(kBatch, size);
    g_allocations.store(0);
    g_counting.store(true);
    state.ResumeTiming();
    total += p.drain_inbound();
    state.PauseTiming();
    g_counting.store(false);
    allocations += g_allocations.load();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["allocs_per_datagram"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(total ? total : 1));
  state.counters["dispatched"] = benchmark::Counter(
      static_cast<double>(p.arm->frames - frames_before) / static_cast<double>(total ? total : 1));
}

void BM_BatchReceiveOnly(benchmark::State& state) {
  (void)time_plain_drain(state, &Pair::drain_batch_only);
}

BENCHMARK(BM_PlainRecvfrom)->ZEV_BENCH_SIZES(1200, 8192)->MinTime(bench_min_time(1.0));
BENCHMARK(BM_BatchReceiveOnly)->ZEV_BENCH_SIZES(1200, 8192)->MinTime(bench_min_time(1.0));
BENCHMARK(BM_InboundLoop)->ZEV_BENCH_SIZES(1200, 8192)->MinTime(bench_min_time(1.0));

}  // namespace
