// Capability announcements: ingest of signed 50-tag announcements beside a
// bare Ed25519 verify loop over the same payload size (the baseline of the
// same run; the ingest should reach half of it, duplicates ten times it),
// ingest of relayed copies of new origins with the senders' budget of new
// origins checked beside the same ingest without it (at most 1.05x),
// fan-out of one emission to 100 peers with and without a peer whose path
// is never ready, packets per accepted announcement in a 10-node mesh, and
// one announce pass with 0, 100 and 8192 tags.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <deque>

#include "bench/bench_support.h"
#include "core/announce/announcement_ingest.h"
#include "core/announce/announcer.h"
#include "platform/shutdown_signal.h"

namespace {

using namespace zev;

CapabilitySet tags_of(size_t n, std::string_view prefix = "software.tool.0.tag") {
  CapabilitySet s;
  for (size_t i = 0; i < n; ++i) s.add_tag(std::string(prefix) + std::to_string(i) + "=value-" + std::to_string(i));
  return s;
}

struct Signed {
  EntityKeypair kp = EntityKeypair::generate();
  std::vector<std::string> events;
  explicit Signed(size_t count) {
    ManualClock clock;
    CapabilitySet set = tags_of(50);
    for (size_t v = 1; v <= count; ++v) {
      auto a = build_capability_announcement(kp.node_id(), kp.entity_id(), v, set, clock.wall_now());
      a.sign(kp);
      events.push_back(a.to_json_bytes());
    }
  }
};

const size_t kSigned = full_or_smoke<size_t>(20'000, 16);

Signed& signed_set() {
  static Signed s(kSigned);
  return s;
}

void BM_BareEd25519Verify(benchmark::State& state) {
  Signed& s = signed_set();
  auto a = CapabilityAnnouncement::from_json_bytes(s.events[0]).value();
  const std::string payload = a.signed_payload();
  for (auto _ : state) {
    int r = crypto_sign_verify_detached(a.signature->data(),
                                        reinterpret_cast<const unsigned char*>(payload.data()),
                                        payload.size(), a.entity_id.bytes.data());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEd25519Verify);

AnnouncementIngest bench_ingest(ManualClock& clock) {
  AnnouncementIngest c;
  c.own_node_id = 1;
  c.seen = std::make_shared<AnnouncementSeenTable>();
  c.digests = std::make_shared<AnnouncementDigestCache>();
  c.store = std::make_shared<SignedAnnouncementStore>();
  c.fold = std::make_shared<CapabilityFold>(clock);
  c.clock = &clock;
  c.counters = std::make_shared<IngestCounters>();
  c.pin = [](NodeId, const EntityId&) { return PinOutcome::AlreadyPinned; };
  c.forward = [](std::string json, NodeId, NodeId) { benchmark::DoNotOptimize(json.data()); };
  return c;
}

void BM_IngestSigned50Tags(benchmark::State& state) {
  Signed& s = signed_set();
  ManualClock clock;
  AnnouncementIngest ctx = bench_ingest(clock);
  const NodeId from = s.kp.node_id();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& e = s.events[i++ % s.events.size()];
    ingest_capability_announcement(ctx, from, ByteSpan(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IngestSigned50Tags)->Iterations(static_cast<benchmark::IterationCount>(kSigned));

void BM_IngestDuplicate(benchmark::State& state) {
  Signed& s = signed_set();
  ManualClock clock;
  AnnouncementIngest ctx = bench_ingest(clock);
  const std::string& e = s.events[0];
  const ByteSpan bytes(reinterpret_cast<const uint8_t*>(e.data()), e.size());
  ingest_capability_announcement(ctx, s.kp.node_id(), bytes);
  for (auto _ : state) ingest_capability_announcement(ctx, s.kp.node_id(), bytes);
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped_as_duplicate"] =
      double(ctx.counters->duplicates.load()) / double(state.iterations());
}
BENCHMARK(BM_IngestDuplicate);

// Relayed copies of distinct origins, each signed by its own key, as 64
// peers pass them on (each well within its budget).
struct RelayedOrigins {
  static constexpr NodeId kSenders = 64;
  std::vector<std::string> events;
  explicit RelayedOrigins(size_t count) {
    ManualClock clock;
    CapabilitySet set = tags_of(50);
    for (size_t i = 0; i < count; ++i) {
      EntityKeypair kp = EntityKeypair::generate();
      auto a = build_capability_announcement(kp.node_id(), kp.entity_id(), 1, set, clock.wall_now());
      a.sign(kp);
      a.hop_count = 1;
      events.push_back(a.to_json_bytes());
    }
  }
};

RelayedOrigins& relayed_origins() {
  static RelayedOrigins r(kSigned);
  return r;
}

void BM_IngestRelayedNewOrigin(benchmark::State& state) {
  RelayedOrigins& r = relayed_origins();
  ManualClock clock;
  AnnouncementIngest ctx = bench_ingest(clock);
  // Both windows are taken from; the node-wide one is wide enough to take
  // every copy, so that what is measured is the cost of the check.
  if (state.range(0) != 0) {
    ctx.budget = std::make_shared<NewOriginBudget>(NewOriginBudget::kPerPeer, NewOriginBudget::kWindow, UINT64_MAX);
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& e = r.events[i % r.events.size()];
    ingest_capability_announcement(ctx, 1000 + i % RelayedOrigins::kSenders,
                                   ByteSpan(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (ctx.counters->accepted.load() != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a copy was not accepted");
  }
}
BENCHMARK(BM_IngestRelayedNewOrigin)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("budget")
    ->Iterations(static_cast<benchmark::IterationCount>(kSigned))
    ->Repetitions(full_or_smoke(5, 1));

// Peers whose sends complete at once; `stalled` of them never have a ready
// path and fail at once, as the node's non-waiting send does.
class BenchPeers final : public AnnouncePeers {
 public:
  BenchPeers(size_t count, size_t stalled) {
    for (size_t i = 0; i < count; ++i) ids_.push_back(100 + i);
    stalled_ = stalled;
  }
  std::vector<NodeId> peer_ids() const override { return ids_; }
  std::optional<std::string> peer_addr_text(NodeId) const override { return std::nullopt; }
  asio::awaitable<Status<AdapterError>> send(NodeId peer, uint16_t, Bytes event) override {
    benchmark::DoNotOptimize(event.data());
    if (peer < 100 + stalled_) co_return err(AdapterError::backpressure());
    co_return Status<AdapterError>{};
  }

 private:
  std::vector<NodeId> ids_;
  size_t stalled_ = 0;
};

struct BenchAnnouncer {
  BenchAnnouncer(size_t peers, size_t stalled) {
    AnnouncerParts parts;
    parts.keypair = make_keypair_handle(EntityKeypair::generate());
    parts.node_id = parts.keypair->node_id();
    parts.services = std::make_shared<ServiceRegistry>();
    parts.fold = std::make_shared<CapabilityFold>(clock);
    parts.peers = std::make_shared<BenchPeers>(peers, stalled);
    parts.clock = &clock;
    parts.runtime = rt.get();
    parts.shutdown = std::make_shared<ShutdownSignal>();
    announcer = Announcer::create(std::move(parts), AnnouncerSettings{});
  }
  std::unique_ptr<Runtime> rt = bench_runtime(2);
  ManualClock clock;
  std::shared_ptr<Announcer> announcer;
};

void BM_FanOut100Peers(benchmark::State& state) {
  BenchAnnouncer b(100, static_cast<size_t>(state.range(0)));
  auto a = b.announcer;
  CapabilitySet set = tags_of(50);
  (void)b.rt->block_on([a, set]() { return a->announce_set(set); });
  auto emission = a->emit_announcement(0);
  for (auto _ : state) {
    Emission e = *emission;
    (void)b.rt->block_on([a, e]() { return a->fan_out_emission(e); });
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_FanOut100Peers)->Arg(0)->Arg(1)->ArgName("stalled");

void BM_AnnouncePass(benchmark::State& state) {
  BenchAnnouncer b(0, 0);
  auto a = b.announcer;
  CapabilitySet set = tags_of(static_cast<size_t>(state.range(0)) - 2, "t");  // + feature and nat
  (void)b.rt->block_on([a, set]() { return a->announce_set(set); });
  for (auto _ : state) {
    auto r = b.rt->block_on([a]() { return a->announce(kDefaultAnnounceTtl, std::nullopt, true); });
    if (!r.ok() || !r->ok()) state.SkipWithError("announce failed");
  }
}
BENCHMARK(BM_AnnouncePass)->ZEV_BENCH_SIZES(2, 100, 8192)->ArgName("tags")->Unit(benchmark::kMicrosecond);

// Ten nodes, each the peer of every other; one node announces and the copies
// flood through the ingests. Reports packets sent per announcement accepted.
void BM_MeshPacketsPerAccept(benchmark::State& state) {
  constexpr size_t kNodes = 10;
  ManualClock clock;
  std::vector<EntityKeypair> keys;
  for (size_t i = 0; i < kNodes; ++i) keys.push_back(EntityKeypair::generate());
  struct Packet {
    size_t to;
    NodeId from;
    std::string json;
  };
  std::deque<Packet> wire;
  std::vector<AnnouncementIngest> nodes;
  uint64_t packets = 0;
  for (size_t i = 0; i < kNodes; ++i) {
    AnnouncementIngest c = bench_ingest(clock);
    c.own_node_id = keys[i].node_id();
    c.counters = std::make_shared<IngestCounters>();
    c.forward = [&, i](std::string json, NodeId origin, NodeId from) {
      for (size_t j = 0; j < kNodes; ++j) {
        if (j == i || keys[j].node_id() == from || keys[j].node_id() == origin) continue;
        wire.push_back({j, keys[i].node_id(), json});
      }
    };
    nodes.push_back(std::move(c));
  }
  uint64_t version = 0;
  uint64_t accepted = 0;
  for (auto _ : state) {
    auto a = build_capability_announcement(keys[0].node_id(), keys[0].entity_id(), ++version,
                                           tags_of(10), clock.wall_now());
    a.sign(keys[0]);
    const std::string json = a.to_json_bytes();
    for (size_t j = 1; j < kNodes; ++j) wire.push_back({j, keys[0].node_id(), json});
    const uint64_t before = [&] {
      uint64_t n = 0;
      for (auto& c : nodes) n += c.counters ? c.counters->accepted.load() : 0;
      return n;
    }();
    while (!wire.empty()) {
      Packet p = std::move(wire.front());
      wire.pop_front();
      ++packets;
      ingest_capability_announcement(nodes[p.to], p.from,
                                     ByteSpan(reinterpret_cast<const uint8_t*>(p.json.data()), p.json.size()));
    }
    uint64_t after = 0;
    for (auto& c : nodes) after += c.counters ? c.counters->accepted.load() : 0;
    accepted += after - before;
  }
  state.counters["packets_per_accept"] = accepted ? double(packets) / double(accepted) : 0;
}
BENCHMARK(BM_MeshPacketsPerAccept)->Iterations(full_or_smoke(200, 1));

}  // namespace
