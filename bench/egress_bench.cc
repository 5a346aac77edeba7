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
#include <tuple>
#include <vector>

#include "bench/bench_support.h"
#include "bench/stream_pair.h"
#include "core/redaduduv/reply_stream.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/node.h"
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
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// ---- raw UDP ----

// Bytes of `count` 8192-byte datagrams that reached the receiver, and the
// time from the first send to the last arrival (or the sender's end).
double raw_udp_mbps(size_t count) {
  auto rt = bench_runtime(2);
  auto tx = bench_udp_socket(*rt);
  auto rx = bench_udp_socket(*rt);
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
    if (d.size() >= kPacketHeaderSize) {
      auto h = PacketHeader::parse(d);
      if (h && h->subprotocol_id == 0 && dropped_at.count(h->stream_seq)) {
        resent_at.emplace(h->stream_seq, std::chrono::steady_clock::now());
      }
    }
    return {};
  }
  // From each lost packet's first drop to `at` of its sequence; mean and max
  // in ms.
  std::pair<double, double> recovery_ms(
      const std::map<uint64_t, std::chrono::steady_clock::time_point>& at) const {
    double sum = 0, max = 0;
    size_t n = 0;
    for (const auto& [seq, drops] : dropped_at) {
      auto it = at.find(seq);
      if (it == at.end() || drops.empty()) continue;
      const double ms = std::chrono::duration<double, std::milli>(it->second - drops.front()).count();
      sum += ms;
      max = std::max(max, ms);
      ++n;
    }
    return {n ? sum / static_cast<double>(n) : 0, max};
  }
  std::mutex mu;
  std::map<uint64_t, std::vector<std::chrono::steady_clock::time_point>> dropped_at;
  // When a lost packet's sequence first left again.
  std::map<uint64_t, std::chrono::steady_clock::time_point> resent_at;

 private:
  double p_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> dist_{0.0, 1.0};
};

// A stream pair whose sender drops packets at random; records when each
// packet was dropped and when the receiver accepted it.
struct LossyPair {
  std::shared_ptr<RandomLoss> loss;
  std::mutex arrivals_mu;
  std::map<uint64_t, std::chrono::steady_clock::time_point> arrivals;
  StreamPair pair;  // last: its tasks stop before what they write to goes

  explicit LossyPair(double rate) : loss(std::make_shared<RandomLoss>(rate)) {
    pair.on_accepted = [this](uint64_t seq) {
      std::lock_guard lock(arrivals_mu);
      arrivals.emplace(seq, std::chrono::steady_clock::now());
    };
    pair.start([this] { pair.a.ctx->transport.set_faults(loss); });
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
      StreamPair p;
      p.start();
      const auto start = std::chrono::steady_clock::now();
      auto r = p.rt->block_on([&p, chunks]() -> asio::awaitable<void> { co_await p.transfer(chunks); });
      (void)r;
      stream = std::max(stream, static_cast<double>(chunks * kPairChunk) / seconds_since(start) / 1e6);
      retransmitted += static_cast<double>(p.a.ctx->stats->retransmitted_packets.load());
    }
  }
  state.counters["raw_udp_MBps"] = raw;
  state.counters["stream_MBps"] = stream;
  state.counters["ratio"] = raw > 0 ? stream / raw : 0;
  state.counters["retransmitted"] = retransmitted;
}
BENCHMARK(BM_StreamGoodputVsRawUdp)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- the same stream between two started nodes ----

// Not a transfer, channel or control stream: the receiving node's channel
// arm gates it (order, credit, grants) and, with no one subscribed, drops
// the events after counting them.
constexpr StreamId kNodeStream = 0x5151;

// `count` chunks from node a to node b on one reliable stream, sent with the
// node's stream send and received by b's own receive loop, which grants and
// acknowledges as it does for any peer. MB/s from the first send to the
// receiver's last accepted packet.
// The receiver's control sends beside the sender's retransmissions: NACKs
// point at reordering or loss, grants at how often credit came back.
struct NodeStreamCounts {
  double retransmitted = 0;
  double nacks = 0;
  double grants = 0;
  // The sender's congestion window at the end of its worst round: below the
  // stream's maximum after a timeout cut it (a lossless one too).
  double min_end_cwnd = 0;
};

double node_stream_mbps(uint64_t count, NodeStreamCounts& counts, std::shared_ptr<SendFaults> faults = nullptr) {
  auto rt = bench_runtime(4);
  // The sockets' buffers as the pair's and the raw UDP's (4 MiB), so a
  // burst at full credit is not lost in the kernel.
  auto buffers = [](ZoriNodeConfig& c) {
    c.recv_buffer_size = 4u << 20;
    c.send_buffer_size = 4u << 20;
  };
  auto a = bench_loopback_node(*rt, 64, buffers);
  auto b = bench_loopback_node(*rt, 64, buffers);
  bench_connect(*rt, a, b);
  // The receiver's window as the pair's: the first open fixes it.
  const uint32_t window = 2u << 20;
  std::optional<PeerEntry> at_b;
  for (int i = 0; i < 5000 && !(at_b = b->sessions().get_by_node(a->node_id())); ++i) std::this_thread::sleep_for(1ms);
  if (!at_b) fatal("bench: the receiver has no session");
  at_b->session->streams().open_stream(kNodeStream, 1, 1, window);
  auto handle = open_reply_stream(*a, b->node_id(), kNodeStream, StreamSettings{window, 1, true, false});
  if (!handle.ok()) fatal("bench: " + handle.error().message());
  // The caller's buffer is shared, so the stream keeps it for retransmission
  // without a copy.
  const SharedBytes payload = SharedBytes::copy_of(Bytes(kPairChunk, 0xC3));
  auto delivered = [&] {
    StreamRef st = at_b->session->streams().get(kNodeStream);
    if (!st) return uint64_t{0};
    std::lock_guard lock(st->lock);
    return st->reliability->next_expected();
  };
  if (faults) a->egress()->transport.set_faults(std::move(faults));
  const auto start = std::chrono::steady_clock::now();
  auto sent = rt->block_on([a, h = *handle, &payload, count]() -> asio::awaitable<bool> {
    constexpr uint64_t kBatch = 64;
    const std::vector<SharedBytes> events(kBatch, payload);
    for (uint64_t done = 0; done < count; done += kBatch) {
      const size_t n = static_cast<size_t>(std::min(kBatch, count - done));
      // A call whose first packet finds no credit waits for the next grant.
      auto sending = stream_send_with_retry(a, h, std::span<const SharedBytes>(events.data(), n), 100000);
      Status<StreamError> st = co_await std::move(sending);
      if (!st.ok()) co_return false;
    }
    co_return true;
  });
  if (!sent.ok() || !*sent) fatal("bench: the node stream send failed");
  for (int i = 0; i < 30000 && delivered() < count; ++i) std::this_thread::sleep_for(100us);
  const double secs = seconds_since(start);
  if (delivered() < count) fatal("bench: the node stream did not deliver everything");
  if (const auto& sc = a->egress()->stream_control) {
    counts.retransmitted += static_cast<double>(sc->stats->retransmitted_packets.load());
  }
  if (auto at_a = a->sessions().get_by_node(b->node_id())) {
    if (StreamRef st = at_a->session->streams().get(kNodeStream)) {
      std::lock_guard lock(st->lock);
      if (const auto* r = dynamic_cast<const ReliableStream*>(st->reliability.get())) {
        counts.min_end_cwnd = counts.min_end_cwnd == 0 ? r->cwnd() : std::min(counts.min_end_cwnd, r->cwnd());
      }
    }
  }
  if (const auto& sc = b->egress()->stream_control) {
    counts.nacks += static_cast<double>(sc->stats->nack_packets.load());
    counts.grants += static_cast<double>(sc->stats->window_packets.load());
  }
  for (const auto& n : {a, b}) (void)rt->block_on([n]() -> asio::awaitable<void> { (void)co_await n->shutdown(); });
  return static_cast<double>(count * kPairChunk) / secs / 1e6;
}

// Raw UDP and the stream between two started nodes alternate in one run,
// best of each, as above: this is the figure a peer sees, through the nodes'
// receive loops and their batched grants.
void BM_NodeStreamGoodputVsRawUdp(benchmark::State& state) {
  const uint64_t chunks = full_or_smoke<uint64_t>(4096, 64);  // 32 MiB
  const int rounds = full_or_smoke(5, 1);
  double raw = 0, stream = 0;
  NodeStreamCounts counts;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      raw = std::max(raw, raw_udp_mbps(chunks));
      stream = std::max(stream, node_stream_mbps(chunks, counts));
    }
  }
  state.counters["raw_udp_MBps"] = raw;
  state.counters["stream_MBps"] = stream;
  state.counters["ratio"] = raw > 0 ? stream / raw : 0;
  state.counters["retransmitted"] = counts.retransmitted;
  state.counters["receiver_nacks"] = counts.nacks;
  state.counters["receiver_grant_packets"] = counts.grants;
  state.counters["sender_min_end_cwnd"] = counts.min_end_cwnd;
}
BENCHMARK(BM_NodeStreamGoodputVsRawUdp)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same two nodes, the sender losing packets at random. Arg: loss in
// tenths of a percent (10 = 1%, 50 = 5%). Recovery is from a packet's first
// drop to when its sequence left the sender again (NACK or timer).
void BM_NodeStreamRecoveryUnderLoss(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0)) / 1000.0;
  const uint64_t chunks = full_or_smoke<uint64_t>(4096, 64);
  double goodput = 0, mean_recovery_ms = 0, max_recovery_ms = 0, lost = 0;
  NodeStreamCounts counts;
  for (auto _ : state) {
    counts = NodeStreamCounts{};  // the last run's, as the other figures
    auto loss = std::make_shared<RandomLoss>(rate);
    goodput = node_stream_mbps(chunks, counts, loss);
    std::lock_guard lock(loss->mu);
    std::tie(mean_recovery_ms, max_recovery_ms) = loss->recovery_ms(loss->resent_at);
    lost = static_cast<double>(loss->dropped_at.size());
  }
  state.counters["stream_MBps"] = goodput;
  state.counters["lost_packets"] = lost;
  state.counters["mean_recovery_ms"] = mean_recovery_ms;
  state.counters["max_recovery_ms"] = max_recovery_ms;
  state.counters["retransmitted"] = counts.retransmitted;
  state.counters["receiver_nacks"] = counts.nacks;
  state.counters["sender_end_cwnd"] = counts.min_end_cwnd;
}
BENCHMARK(BM_NodeStreamRecoveryUnderLoss)
    ->ZEV_BENCH_SIZES(10, 50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(full_or_smoke(2, 1));

// Arg: loss in tenths of a percent (10 = 1%, 50 = 5%).
void BM_StreamRecoveryUnderLoss(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0)) / 1000.0;
  const uint64_t chunks = full_or_smoke<uint64_t>(4096, 64);
  double goodput = 0, mean_recovery_ms = 0, max_recovery_ms = 0, lost = 0;
  for (auto _ : state) {
    LossyPair p(rate);
    const auto start = std::chrono::steady_clock::now();
    auto r = p.pair.rt->block_on([&p, chunks]() -> asio::awaitable<void> { co_await p.pair.transfer(chunks); });
    (void)r;
    goodput = static_cast<double>(chunks * kPairChunk) / seconds_since(start) / 1e6;
    std::lock_guard l1(p.loss->mu);
    std::lock_guard l2(p.arrivals_mu);
    std::tie(mean_recovery_ms, max_recovery_ms) = p.loss->recovery_ms(p.arrivals);
    lost = static_cast<double>(p.loss->dropped_at.size());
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
    StreamPair p;
    p.start();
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
  StreamPair p;
  p.start();
  p.stop->set();
  const SharedBytes payload = SharedBytes::copy_of(Bytes(kPairChunk, 0xC3));
  const PeerRoute route{false, 0, 1, p.a.peer_addr};
  StreamRef s = p.a.session->streams().get(kPairStream);
  uint64_t n = 0;
  for (auto _ : state) {
    auto r = p.rt->block_on([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 256; ++i) {
        std::vector<SharedBytes> ev;
        ev.push_back(payload);
        // Built before the await, as in StreamPair::transfer.
        StreamPacketSend how{p.a.ctx->transport, route, p.a.session, kPairStream,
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
  state.SetBytesProcessed(state.iterations() * 256 * static_cast<int64_t>(kPairChunk));
}
BENCHMARK(BM_SendStreamPacket)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zev
