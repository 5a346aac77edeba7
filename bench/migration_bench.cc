// Daemon migration between two loopback nodes: a daemon whose snapshot is
// just under the 64 MiB reassembly cap moved from one node to the other,
// beside the same bytes sent over the nodes' reliable stream in the same run
// (their ratio a counter; the move must reach at least 0.8x), and the rate
// at which a target replays the events its source took after the snapshot.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_smoke.h"
#include "bench/bench_support.h"
#include "core/compute/migration_handler.h"
#include "core/compute/migration_sender.h"
#include "core/redaduduv/reply_stream.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "platform/runtime.h"
#include "wire/stream.h"

namespace zev {
namespace {

using Seconds = std::chrono::duration<double>;

// A snapshot of this state stays under the 64 MiB cap with its header.
const size_t kStateSize = full_or_smoke((size_t{64} << 20) - (size_t{64} << 10), size_t{100'000});
const size_t kReplayEvents = full_or_smoke(size_t{200'000}, size_t{100});
constexpr StreamId kBaselineStream = 0x4243;

// Keeps its state; each event appends its payload and outputs it. A
// snapshot borrows the state: a change while it is lent goes to a copy.
struct BenchDaemon : HostedDaemon {
  explicit BenchDaemon(Bytes s) : state(std::make_shared<Bytes>(std::move(s))) {}
  std::string name() const override { return "bench"; }
  std::optional<Bytes> snapshot_state() override { return *state; }
  std::shared_ptr<const Bytes> shared_state() override { return state; }
  Result<std::vector<Bytes>, DaemonHostError> process(const BufferedEvent& e) override {
    const ByteSpan p = e.payload.span();
    if (state.use_count() > 1) state = std::make_shared<Bytes>(*state);
    state->insert(state->end(), p.begin(), p.end());
    return std::vector<Bytes>{Bytes(p.begin(), p.end())};
  }
  std::shared_ptr<Bytes> state;
};

struct BenchFactory : DaemonFactory {
  Result<std::shared_ptr<HostedDaemon>, DaemonHostError> restore(Bytes state) override {
    return std::shared_ptr<HostedDaemon>(std::make_shared<BenchDaemon>(std::move(state)));
  }
};

std::shared_ptr<MigrationHandler> handler_for(NodeId id, Clock& clock) {
  return std::make_shared<MigrationHandler>(MigrationHandlerSettings{id, PeerScope{PeerScope::AnyAdmittedPeer{}}},
                                            clock, std::make_shared<DaemonRegistry>(clock),
                                            std::make_shared<DaemonFactoryRegistry>());
}

// Registers a daemon of `state` on `from` that `to` may restore.
uint64_t host_daemon(MigrationHandler& from, MigrationHandler& to, Bytes state) {
  EntityKeypair identity = EntityKeypair::generate();
  const uint64_t o = identity.origin_hash();
  if (!from.daemons()
           .register_host(o, std::make_shared<DaemonHost>(std::make_shared<BenchDaemon>(std::move(state)),
                                                          identity.clone()))
           .ok()) {
    std::abort();
  }
  to.factories().register_factory(
      o, DaemonFactoryRegistration{std::make_shared<BenchFactory>(), from.local(), make_keypair_handle(identity.clone())});
  return o;
}

bool wait_until(const std::function<bool()>& done, Seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct NodePair {
  std::unique_ptr<Runtime> rt = bench_runtime(4);
  std::shared_ptr<ZoriNode> a = bench_loopback_node(*rt);
  std::shared_ptr<ZoriNode> b = bench_loopback_node(*rt);

  NodePair() {
    bench_connect(*rt, a, b);
  }
  ~NodePair() {
    for (auto* n : {&a, &b}) {
      (void)rt->block_on([n]() -> asio::awaitable<void> { (void)co_await (*n)->shutdown(); });
    }
    rt->stop();
  }
  // Both ends of `from`'s stream `id` to `to`, for a move that hangs.
  static std::string stream_state(ZoriNode& from, ZoriNode& to, StreamId id) {
    std::string out;
    auto side = [&](ZoriNode& n, ZoriNode& peer, const char* role) {
      auto entry = n.sessions().get_by_node(peer.node_id());
      StreamRef s = entry && entry->session ? entry->session->streams().get(id) : nullptr;
      if (!s) {
        out += std::string(" ") + role + "{none}";
        return;
      }
      size_t held = 0;
      uint64_t held_bytes = 0;
      {
        std::lock_guard hold(s->hold_lock);
        held = s->hold.size();
        held_bytes = s->held_bytes;
      }
      char line[512];
      std::lock_guard lock(s->lock);
      const auto* r = dynamic_cast<const ReliableStream*>(s->reliability.get());
      std::snprintf(line, sizeof line,
                    " %s{credit=%u sent_seq=%llu bytes_sent=%llu rx=%llu grants_sent=%llu grants_recv=%llu "
                    "next_expected=%llu held=%zu/%llu unacked=%zu cwnd=%.1f highest_ack=%lld abandoned=%lld inbox=%zu}",
                    role, s->credit.load(), static_cast<unsigned long long>(s->next_send_seq.load()),
                    static_cast<unsigned long long>(s->bytes_sent.load()),
                    static_cast<unsigned long long>(s->rx_received.load()),
                    static_cast<unsigned long long>(s->grants_sent.load()),
                    static_cast<unsigned long long>(s->grants_received.load()),
                    static_cast<unsigned long long>(s->reliability->next_expected()), held,
                    static_cast<unsigned long long>(held_bytes), r ? r->unacked_count() : 0, r ? r->cwnd() : 0.0,
                    r && r->highest_ack() ? static_cast<long long>(*r->highest_ack()) : -1LL,
                    r && r->highest_abandoned() ? static_cast<long long>(*r->highest_abandoned()) : -1LL,
                    s->inbox.size());
      out += line;
    };
    side(from, to, "send");
    side(to, from, "recv");
    return out;
  }
  // Whether every packet of `a`'s stream `id` to `b` was acknowledged.
  bool acked(StreamId id) const {
    auto entry = a->sessions().get_by_node(b->node_id());
    if (!entry || !entry->session) return false;
    StreamRef s = entry->session->streams().get(id);
    if (!s) return false;
    std::lock_guard lock(s->lock);
    return !s->reliability->has_unacked();
  }
};

// Sends `count` events of `size` bytes, one a packet, on a reliable stream
// from `a` to `b` and waits until all are acknowledged.
bool send_baseline(NodePair& p, size_t count, size_t size) {
  auto handle = open_reply_stream(*p.a, p.b->node_id(), kBaselineStream,
                                  StreamSettings{kControlStreamWindow, 1, true, false});
  if (!handle.ok()) return false;
  const Bytes event(size, 0x5A);
  auto node = p.a;
  auto sent = p.rt->block_on([node, h = handle.value(), &event, count]() -> asio::awaitable<bool> {
    const ByteSpan one[] = {ByteSpan(event)};
    for (size_t i = 0; i < count; ++i) {
      auto sending = stream_send_with_retry(node, h, std::span<const ByteSpan>(one), 1000);
      auto r = co_await std::move(sending);
      if (!r.ok()) co_return false;
    }
    co_return true;
  });
  if (!sent.ok() || !sent.value()) return false;
  return wait_until([&] { return p.acked(kBaselineStream); }, Seconds(300));
}

// Prints `describe()` every 30 s until destroyed.
class StallWatch {
 public:
  explicit StallWatch(std::function<std::string()> describe)
      : thread_([this, describe = std::move(describe)] {
          std::unique_lock lock(mu_);
          for (int s = 30; !cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; }); s += 30) {
            std::fprintf(stderr, "still running after %d s: %s\n", s, describe().c_str());
          }
        }) {}
  ~StallWatch() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// One move of the large daemon, then the same bytes over a plain reliable
// stream; the ratio is the stream's time over the move's.
void BM_MigrationBesideReliableStream(benchmark::State& state) {
  NodePair p;
  auto ha = handler_for(p.a->node_id(), p.a->clock());
  auto hb = handler_for(p.b->node_id(), p.b->clock());
  install_migration_handler(p.a, ha);
  install_migration_handler(p.b, hb);
  double migration_s = 0;
  double stream_s = 0;
  for (auto _ : state) {
    const uint64_t o = host_daemon(*ha, *hb, Bytes(kStateSize, 0x3C));
    // A run that hangs shows where both ends of each stream stand.
    StallWatch watch([&] {
      const auto orch = ha->orchestrator(o);
      return std::string("phase=") + (orch ? std::string(phase_name(orch->phase)) : std::string("none")) +
             " reassembling=" + (hb->reassembling(o) ? "1" : "0") + " activated=" +
             (hb->activated(o) ? "1" : "0") + " idle=" + (ha->idle() ? "1" : "0") +
             "\n  migration a->b" + NodePair::stream_state(*p.a, *p.b, kMigrationStream) +
             "\n  migration b->a" + NodePair::stream_state(*p.b, *p.a, kMigrationStream) +
             "\n  baseline a->b" + NodePair::stream_state(*p.a, *p.b, kBaselineStream);
    });
    const auto t0 = std::chrono::steady_clock::now();
    if (!start_migration(*p.a, *ha, o, p.a->node_id(), p.b->node_id()).ok()) {
      state.SkipWithError("the migration did not start");
      return;
    }
    if (!wait_until([&] { return hb->activated(o).has_value() && ha->idle(); }, Seconds(600))) {
      state.SkipWithError("the migration did not complete");
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    // The same bytes: one chunk-sized message a packet.
    const size_t chunks = (kStateSize + kMaxSnapshotChunkSize - 1) / kMaxSnapshotChunkSize;
    if (!send_baseline(p, chunks, kMaxSnapshotChunkSize + 40)) {
      state.SkipWithError("the stream baseline did not complete");
      return;
    }
    const auto t2 = std::chrono::steady_clock::now();
    migration_s = Seconds(t1 - t0).count();
    stream_s = Seconds(t2 - t1).count();
    state.SetIterationTime(migration_s);
  }
  state.counters["snapshot_mib"] = static_cast<double>(kStateSize) / (1 << 20);
  state.counters["migration_s"] = migration_s;
  state.counters["stream_s"] = stream_s;
  state.counters["migration_vs_stream"] = migration_s > 0 ? stream_s / migration_s : 0;
}
BENCHMARK(BM_MigrationBesideReliableStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The target's replay: a small daemon moved between two handlers in this
// process (messages handed over directly) after its source took
// kReplayEvents events; the time is the target's handling of the buffered
// events and the activation.
void BM_TargetReplayEvents(benchmark::State& state) {
  ManualClock clock;
  constexpr NodeId kA = 0xA1, kB = 0xB2;
  double replay_s = 0;
  for (auto _ : state) {
    MigrationHandler a(MigrationHandlerSettings{kA, PeerScope{PeerScope::AnyAdmittedPeer{}}}, clock,
                       std::make_shared<DaemonRegistry>(clock), std::make_shared<DaemonFactoryRegistry>());
    MigrationHandler b(MigrationHandlerSettings{kB, PeerScope{PeerScope::AnyAdmittedPeer{}}}, clock,
                       std::make_shared<DaemonRegistry>(clock), std::make_shared<DaemonFactoryRegistry>());
    const uint64_t o = host_daemon(a, b, Bytes(64, 1));
    const uint64_t head = a.daemons().get(o)->head.sequence;
    struct Pending {
      NodeId from, to;
      Bytes bytes;
    };
    std::deque<Pending> queue;
    auto push = [&](NodeId from, MigrationSends sends) {
      for (MigrationSend& s : sends) queue.push_back({from, s.to, std::move(s.message)});
    };
    push(kA, a.start(o, kA, kB).value());
    bool buffered = false;
    Seconds in_replay{0};
    while (!queue.empty()) {
      Pending next = std::move(queue.front());
      queue.pop_front();
      MigrationHandler& h = next.to == kA ? a : b;
      const size_t kind = MigrationMessage::decode(next.bytes).value().body.index();
      const bool replay = next.to == kB && (kind == 7 || kind == 8);  // BufferedEvents, ActivateTarget
      const auto t0 = std::chrono::steady_clock::now();
      auto out = h.handle(next.bytes, next.from);
      if (replay) in_replay += std::chrono::steady_clock::now() - t0;
      if (!out.ok()) {
        state.SkipWithError(out.error().message().c_str());
        return;
      }
      push(next.to, std::move(out).value());
      if (!buffered && a.is_source(o)) {
        buffered = true;
        const uint8_t payload[16] = {7};
        for (size_t i = 1; i <= kReplayEvents; ++i) {
          BufferedEvent e{CausalLink{o, 0, head + i, 0}, SharedBytes::copy_of(ByteSpan(payload, sizeof payload)),
                          1000 + i};
          if (!a.buffer_source_event(o, std::move(e)).ok()) {
            state.SkipWithError("the source refused an event");
            return;
          }
        }
      }
    }
    if (!b.activated(o) || b.activated(o)->replayed_seq != head + kReplayEvents) {
      state.SkipWithError("the target did not replay every event");
      return;
    }
    replay_s = in_replay.count();
    state.SetIterationTime(replay_s);
  }
  state.counters["events"] = static_cast<double>(kReplayEvents);
  state.counters["replay_events_per_s"] = replay_s > 0 ? static_cast<double>(kReplayEvents) / replay_s : 0;
}
BENCHMARK(BM_TargetReplayEvents)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zev
