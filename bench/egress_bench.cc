// Egress speed: reliable-stream goodput between two endpoints on loopback
// beside raw UDP of the same datagram size (same run), recovery under
// injected loss, and the CPU the idle stream-control task loops cost.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/zori/egress/pending_grants.h"
#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/stream_send.h"
#include "core/zori/egress/stream_tasks.h"
#include "core/zori/egress/transport.h"
#include "core/zori/peer_session.h"
#include "platform/notify.h"
#include "platform/random.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"
#include "platform/timeout.h"
#include "wire/noise.h"
#include "wire/stream.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
constexpr size_t kChunk = kMaxChunk;  // one 8104-byte event: 8192-byte datagrams
constexpr StreamId kStream = 0x4242;

std::shared_ptr<asio::ip::udp::socket> bind(Runtime& rt) {
  auto s = std::make_shared<asio::ip::udp::socket>(rt.io_context());
  asio::ip::udp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  s->open(ep.protocol());
  int size = 4 << 20;
  ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(s->native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  s->bind(ep);
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// ---- raw UDP ----

// Bytes of `count` 8192-byte datagrams that reached the receiver, and the
// time from the first send to the last arrival (or the sender's end).
double raw_udp_mbps(size_t count) {
  auto rt = bench_runtime(2);
  auto tx = bind(*rt);
  auto rx = bind(*rt);
  const auto to = rx->local_endpoint();
  std::atomic<uint64_t> got{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    Bytes buf(65536);
    timeval tv{0, 200000};
    ::setsockopt(rx->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!done.load()) {
      // The plain system call: asio's blocking receive ignores the timeout.
      ssize_t n = ::recv(rx->native_handle(), buf.data(), buf.size(), 0);
      if (n > 0) got.fetch_add(static_cast<uint64_t>(n));
    }
  });
  Bytes payload(kMaxPacket, 0x5A);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; ++i) {
    std::error_code ec;
    tx->send_to(asio::buffer(payload), to, 0, ec);
  }
  // Let the receiver drain what the kernel still holds.
  uint64_t last = 0;
  while (true) {
    std::this_thread::sleep_for(5ms);
    uint64_t now = got.load();
    if (now == last) break;
    last = now;
  }
  const double secs = seconds_since(start) - 0.005;
  done = true;
  reader.join();
  return static_cast<double>(got.load()) / secs / 1e6;
}

// ---- two endpoints with the real stream control tasks ----

struct Side {
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::shared_ptr<StreamControlContext> ctx;
  std::shared_ptr<PendingGrants> grants = std::make_shared<PendingGrants>();
  std::shared_ptr<PeerSession> session;
  PeerAddr addr;
  PeerAddr peer_addr;
};

class RandomLoss final : public SendFaults {
 public:
  explicit RandomLoss(double p) : p_(p), rng_(12345) {}
  Action decide(const SocketAddr&, ByteSpan d) override {
    std::lock_guard lock(mu);
    if (p_ > 0 && dist_(rng_) < p_ && d.size() >= kPacketHeaderSize) {
      auto h = PacketHeader::parse(d);
      if (h && h->subprotocol_id == 0) {
        dropped_at[h->stream_seq].push_back(std::chrono::steady_clock::now());
        return {Action::Kind::Drop, {}};
      }
    }
    return {};
  }
  std::mutex mu;
  std::map<uint64_t, std::vector<std::chrono::steady_clock::time_point>> dropped_at;

 private:
  double p_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> dist_{0.0, 1.0};
};

SessionKeys keys(bool initiator_side, const ByteArray<32>& seed) {
  // Both sides' keys from one seed: a fixed key schedule, no handshake.
  SessionKeys k;
  auto derive = [&](uint8_t tag) {
    ByteArray<32> b = seed;
    b[0] ^= tag;
    return SecretBytes<32>(std::span<const uint8_t, 32>(b));
  };
  k.tx_key = derive(initiator_side ? 1 : 2);
  k.rx_key = derive(initiator_side ? 2 : 1);
  k.route_hop_tx_key = derive(initiator_side ? 3 : 4);
  k.route_hop_rx_key = derive(initiator_side ? 4 : 3);
  k.session_id = 0x1122334455667788;
  return k;
}

struct Pair {
  std::unique_ptr<Runtime> rt = bench_runtime(4);
  Side a, b;  // a sends data to b
  std::shared_ptr<ShutdownSignal> stop = std::make_shared<ShutdownSignal>();
  std::shared_ptr<RandomLoss> loss;
  Notify acked;
  std::atomic<uint64_t> delivered_seq{0};

  std::mutex arrivals_mu;
  std::map<uint64_t, std::chrono::steady_clock::time_point> arrivals;
  std::vector<JoinHandle<void>> tasks;

  explicit Pair(double loss_rate) {
    ByteArray<32> seed;
    random_bytes(seed, "FATAL: bench keys");
    for (Side* s : {&a, &b}) {
      s->socket = bind(*rt);
      s->addr = PeerAddr::udp(from_udp_endpoint(s->socket->local_endpoint()));
    }
    a.peer_addr = b.addr;
    b.peer_addr = a.addr;
    setup(a, 1, keys(true, seed), b);
    setup(b, 2, keys(false, seed), a);
    loss = std::make_shared<RandomLoss>(loss_rate);
    a.ctx->transport.set_faults(loss);
    // In flight at most what the receiving socket can hold.
    const uint32_t window = 2u << 20;
    a.session->streams().open_stream(kStream, 1, 1, window);
    b.session->streams().open_stream(kStream, 1, 1, window);
    tasks.push_back(spawn(*rt, stream_window_grant_task(b.ctx, b.grants, stop)));
    tasks.push_back(spawn(*rt, stream_ack_maintenance_task(a.ctx, stop)));
    tasks.push_back(spawn(*rt, receive_loop(&b, /*data=*/true)));
    tasks.push_back(spawn(*rt, receive_loop(&a, /*data=*/false)));
  }

  // Every task ends before the sockets close: the loops still send on them.
  ~Pair() {
    stop->set();
    for (Side* s : {&a, &b}) wake_udp(*s->socket);
    for (auto& t : tasks) (void)t.blocking_join();
    a.socket->close();
    b.socket->close();
  }

  void setup(Side& s, NodeId id, const SessionKeys& k, Side& other) {
    s.session = PeerSession::create(k, other.addr, 64, false, SystemClock::instance());
    auto layer = std::make_shared<SessionLayer>(SystemClock::instance());
    layer->node_id = id;
    const NodeId other_id = 3 - id;
    layer->peers->insert(other_id, PeerEntry{PeerPath::direct(other.addr), s.session, other_id,
                                             {}, std::nullopt});
    layer->session_index->insert(k.session_id, other_id);
    s.ctx = std::make_shared<StreamControlContext>();
    s.ctx->sessions = layer;
    s.ctx->transport = Transport(s.socket, std::make_shared<RelayTunnels>(), SystemClock::instance());
    s.ctx->partitioned = std::make_shared<PartitionedPeers>();
    s.ctx->stats = std::make_shared<StreamControlStats>();
    s.ctx->ack_ranges = std::make_shared<AckRangeSupport>([](NodeId) { return true; },
                                                          SystemClock::instance());
    s.ctx->node_id = id;
    s.ctx->clock = &SystemClock::instance();
    s.ctx->runtime = rt.get();
  }

  // The receiving end of one side: data is accepted and granted, control
  // frames go to their handlers.
  asio::awaitable<void> receive_loop(Side* s, bool data) {
    Bytes buf(65536);
    uint64_t consumed = 0;
    for (;;) {
      if (stop->is_set()) co_return;
      // Drain what the socket holds, then wait for it to be readable.
      const ssize_t got = ::recv(s->socket->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
        auto [ec] = co_await s->socket->async_wait(asio::ip::udp::socket::wait_read,
                                                   asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        continue;
      }
      const size_t n = static_cast<size_t>(got);
      MutableByteSpan d(buf.data(), n);
      auto opened = s->session->receive_sealed(d);
      if (!opened.ok()) continue;
      std::vector<ByteSpan> events = split_events(opened->plaintext, opened->header.event_count);
      const SubprotocolId sp = opened->header.subprotocol_id;
      if (data && sp == 0) {
        StreamRef st = s->session->streams().get(opened->header.stream_id);
        if (!st) continue;
        bool accepted;
        uint64_t next;
        {
          std::lock_guard lock(st->lock);
          accepted = st->reliability->on_receive(opened->header.stream_seq);
          next = st->reliability->next_expected();
        }
        if (accepted) {
          consumed += encoded_events_size(events);
          if (loss) {
            std::lock_guard lock(arrivals_mu);
            arrivals.emplace(opened->header.stream_seq, std::chrono::steady_clock::now());
          }
        }
        delivered_seq.store(next, std::memory_order_release);
        s->grants->queue(s->session, opened->header.stream_id, consumed, s->peer_addr);
      } else if (sp == 0x0B00) {
        on_stream_window(*s->ctx, *s->session, events);
        acked.notify_waiters();
      } else if (sp == 0x0B01) {
        on_stream_nack(*s->ctx, s->session, events, 2);
      } else if (sp == 0x0B03) {
        on_stream_ack_ranges(*s->ctx, *s->session, events);
        acked.notify_waiters();
      }
    }
  }

  // Sends `count` chunks as fast as credit and the congestion window allow;
  // completes once the receiver has all of them in order.
  asio::awaitable<void> transfer(uint64_t count) {
    const SharedBytes payload = SharedBytes::copy_of(Bytes(kChunk, 0xC3));
    const PeerRoute route{false, 0, 1, a.peer_addr};
    uint64_t sent = 0;
    while (sent < count) {
      const uint64_t epoch = acked.epoch();
      std::vector<SharedBytes> ev;
      ev.push_back(payload);
      // Built before the await: g++ 12 destroys a braced temporary of a
      // co_await expression twice, and this one owns the transport's state.
      StreamPacketSend how{a.ctx->transport, route, a.session, kStream, &SystemClock::instance()};
      auto r = co_await send_stream_packet(std::move(how), std::move(ev));
      if (r.ok()) {
        ++sent;
        continue;
      }

      (void)co_await with_timeout(SystemClock::instance(), acked.wait_since(epoch), 1ms);
    }
    while (delivered_seq.load(std::memory_order_acquire) < count) {
      const uint64_t epoch = acked.epoch();
      (void)co_await with_timeout(SystemClock::instance(), acked.wait_since(epoch), 1ms);
    }
  }
};

// Raw UDP and the reliable stream alternate five times in one run; the best
// of each is compared, so a busy moment of the machine does not decide.
void BM_StreamGoodputVsRawUdp(benchmark::State& state) {
  const uint64_t chunks = full_or_smoke<uint64_t>(4096, 64);  // 32 MiB
  const int rounds = full_or_smoke(5, 1);
  double raw = 0, stream = 0, retransmitted = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      raw = std::max(raw, raw_udp_mbps(chunks));
      Pair p(0.0);
      const auto start = std::chrono::steady_clock::now();
      auto r = p.rt->block_on([&p, chunks]() -> asio::awaitable<void> { co_await p.transfer(chunks); });
      (void)r;
      stream = std::max(stream, static_cast<double>(chunks * kChunk) / seconds_since(start) / 1e6);
      retransmitted += static_cast<double>(p.a.ctx->stats->retransmitted_packets.load());
    }
  }
  state.counters["raw_udp_MBps"] = raw;
  state.counters["stream_MBps"] = stream;
  state.counters["ratio"] = raw > 0 ? stream / raw : 0;
  state.counters["retransmitted"] = retransmitted;
}
BENCHMARK(BM_StreamGoodputVsRawUdp)->Unit(benchmark::kMillisecond)->Iterations(1);

// Arg: loss in tenths of a percent (10 = 1%, 50 = 5%).
void BM_StreamRecoveryUnderLoss(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0)) / 1000.0;
  const uint64_t chunks = full_or_smoke<uint64_t>(4096, 64);
  double goodput = 0, mean_recovery_ms = 0, max_recovery_ms = 0, lost = 0;
  for (auto _ : state) {
    Pair p(rate);
    const auto start = std::chrono::steady_clock::now();
    auto r = p.rt->block_on([&p, chunks]() -> asio::awaitable<void> { co_await p.transfer(chunks); });
    (void)r;
    goodput = static_cast<double>(chunks * kChunk) / seconds_since(start) / 1e6;
    std::lock_guard l1(p.loss->mu);
    std::lock_guard l2(p.arrivals_mu);
    double sum = 0;
    size_t n = 0;
    max_recovery_ms = 0;
    for (const auto& [seq, drops] : p.loss->dropped_at) {
      auto it = p.arrivals.find(seq);
      if (it == p.arrivals.end() || drops.empty()) continue;
      const double ms = std::chrono::duration<double, std::milli>(it->second - drops.front()).count();
      sum += ms;
      max_recovery_ms = std::max(max_recovery_ms, ms);
      ++n;
    }
    lost = static_cast<double>(p.loss->dropped_at.size());
    mean_recovery_ms = n ? sum / static_cast<double>(n) : 0;
  }
  state.counters["stream_MBps"] = goodput;
  state.counters["lost_packets"] = lost;
  state.counters["mean_recovery_ms"] = mean_recovery_ms;
  state.counters["max_recovery_ms"] = max_recovery_ms;
}
BENCHMARK(BM_StreamRecoveryUnderLoss)
    ->ZEV_BENCH_SIZES(10, 50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(full_or_smoke(2, 1));

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU of the grant task (1 ms wake) and the acknowledgement task (25 ms) of
// an idle node with one peer, as a share of one core.
void BM_IdleTaskLoopsCpu(benchmark::State& state) {
  double share = 0;
  for (auto _ : state) {
    Pair p(0.0);
    // Only the two task loops: stop the receive loops' sockets from mattering.
    std::this_thread::sleep_for(100ms);
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(full_or_smoke<std::chrono::milliseconds>(2s, 100ms));
    share = (cpu_seconds() - cpu0) / seconds_since(t0);
  }
  state.counters["cpu_share_of_one_core"] = share;
}
BENCHMARK(BM_IdleTaskLoopsCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zev

namespace zev {
namespace {

// One stream packet through the whole send path (credit, sequence, seal,
// retained copy, UDP) to a socket nobody reads; the reliability window is
// acknowledged every 1024 packets so it never fills.
void BM_SendStreamPacket(benchmark::State& state) {
  Pair p(0.0);
  p.stop->set();
  const SharedBytes payload = SharedBytes::copy_of(Bytes(kChunk, 0xC3));
  const PeerRoute route{false, 0, 1, p.a.peer_addr};
  StreamRef s = p.a.session->streams().get(kStream);
  uint64_t n = 0;
  for (auto _ : state) {
    auto r = p.rt->block_on([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 256; ++i) {
        std::vector<SharedBytes> ev;
        ev.push_back(payload);
        // Built before the await, as in Pair::transfer.
        StreamPacketSend how{p.a.ctx->transport, route, p.a.session, kStream,
                             &SystemClock::instance()};
        auto sent = co_await send_stream_packet(std::move(how), std::move(ev));
        (void)sent;
        if (++n % 64 == 0) {
          std::lock_guard lock(s->lock);
          s->reliability->on_ack(n, SystemClock::instance().now());
        }
        s->credit.store(2u << 20);
      }
    });
    (void)r;
  }
  state.SetItemsProcessed(state.iterations() * 256);
  state.SetBytesProcessed(state.iterations() * 256 * static_cast<int64_t>(kChunk));
}
BENCHMARK(BM_SendStreamPacket)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zev
