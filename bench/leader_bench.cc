// The leader's coalescing: consumers of one interest registering within one
// 100 ms window, and the registrations each chosen provider receives for
// them (at most one per window).
//
// Re-resolution pacing: one capability changed by 1000 announcements a
// second for one simulated second through the throttle, counting the
// re-resolutions that run (at most 20 a second); the throttle's cost per
// request beside one Ed25519 verify of an announcement-sized message, the
// least any signed announcement's ingest spends (target: under 5 %).
//
// Fan-out: one admitted sample handed by the leader to 10, 100 and 1000
// consumers over real sessions on loopback, beside as many bare
// spawn_frame_send calls of the same encoded attestation to the same
// consumers, timed in turns within one run (target: at least 0.8).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "bench/bench_smoke.h"
#include "bench/bench_support.h"
#include "bench/stream_pair.h"
#include "core/identity/entity.h"
#include "core/sensing/attestation_signing.h"
#include "core/sensing/delivery_pass.h"
#include "core/sensing/leader_intake.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/frame_send.h"
#include "core/zori/peer_session.h"
#include "core/zori/proximity_graph.h"
#include "core/zori/session_tables.h"
#include "platform/random.h"
#include "core/sensing/registration_intake.h"
#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_state.h"

namespace {

using namespace zev;

// Every peer is pinned to the owner root; registrations are counted by
// destination.
class CountingPort final : public SensingPort {
 public:
  // The root given here is the one leader_state also puts in owner_root, so the pinned identity of
  // a peer and the leader's own root are the same value.
  explicit CountingPort(EntityId root) : root_(root) {}
  std::optional<EntityId> pinned_entity(NodeId) const override { return root_; }
  bool auth_throttled(NodeId) override { return false; }
  std::optional<ByteArray<32>> adopted_org() const override { return std::nullopt; }
  bool peer_in_org(NodeId, const ByteArray<32>&) const override { return false; }
  // Nothing leaves the process: the payload is ignored and other subprotocols return before the
  // lock, so the tally holds registrations alone.
  void send(NodeId dest, StreamId, SubprotocolId subprotocol, ByteSpan) override {
    if (subprotocol != subprotocol::kSensingRegistration) return;
    std::lock_guard lock(mu_);
    ++sent_[dest];
  }
  std::vector<ProviderCandidate> provider_candidates(const std::string&) const override { return candidates; }

  // Read without the lock by provider_candidates, so it has to be filled before the state that
  // uses this port starts work; leader_state does so.
  std::vector<ProviderCandidate> candidates;
  // Not const because operator[] adds a zero entry for a destination that was never sent to, which
  // makes an unused provider read as 0.
  uint64_t sent_to(NodeId dest) {
    std::lock_guard lock(mu_);
    return sent_[dest];
  }

 private:
  EntityId root_;
  std::mutex mu_;
  std::map<NodeId, uint64_t> sent_;
};

// The low four bits of an id double as its latency in leader_state, so these ids rank the
// providers as well as name them.
constexpr NodeId kProviders[] = {0x7001, 0x7002, 0x7003};

// Builds an enabled leader with three reachable candidates of the same root. The port comes back
// through the reference so that the caller can read its counts after feeding the state.
std::shared_ptr<SensingState> leader_state(const ByteArray<32>& root, std::shared_ptr<CountingPort>& port) {
  SensingSettings s;
  s.node_id = 0x1EAD;
  s.enabled = true;
  s.owner_root = root;
  s.leader_ttl_ceiling = WideDuration::from_secs(30);
  port = std::make_shared<CountingPort>(EntityId(root));
  for (NodeId p : kProviders) {
    ProviderCandidate c;
    c.node = p;
    c.same_root = true;
    c.reachable = true;
    // Latencies differ by provider: 0x7001 & 0xF is 1, giving 1 ms, and the other two get 2 ms and
    // 3 ms.
    c.latency = WideDuration::from_millis(p & 0xF);
    port->candidates.push_back(c);
  }
  ByteArray<32> own{};
  own.fill(0x1E);
  return std::make_shared<SensingState>(s, make_keypair_handle(EntityKeypair::from_secret(own)), port, std::nullopt);
}

// Starts from a provider registration, then overwrites the form and the consumer, so the frame
// asks for a capability rather than naming a provider. The encode result is dereferenced directly,
// so the interest must be one that encodes.
Bytes form0(const SensingInterest& interest, NodeId consumer) {
  SensingFrame f = SensingFrame::provider_registration(interest, 0, WideDuration::from_secs(1), WideDuration::from_secs(30));
  f.form = SensingFrame::Form::CapabilityRegistration;
  f.registration.consumer = consumer;
  return *f.encode();
}

// Feeds a fresh leader one registration per consumer, spread over a single simulated window, then
// asks the port how many registrations went out to the providers.
void BM_LeaderCoalescing(benchmark::State& st) {
  const size_t consumers = full_or_smoke<size_t>(static_cast<size_t>(st.range(0)), 4);
  ByteArray<32> root{};
  root.fill(0x99);
  SensingInterest interest;
  interest.capability = "temp";
  interest.audience = root;
  std::vector<Bytes> frames;
  // Encoded before the loop so that encoding is not timed. Consumer ids count up from 0x10000,
  // clear of the leader's 0x1EAD and the providers' 0x7001 to 0x7003.
  for (size_t i = 0; i < consumers; ++i) frames.push_back(form0(interest, 0x10000 + i));
  const Instant t0 = Instant{} + std::chrono::hours(1);
  // Spacing that keeps all arrivals inside the window: 1000 consumers are 100 µs apart, the last
  // at 99.9 ms; the smoke run's 4 are 25 ms apart, the last at 75 ms.
  const Duration step = Duration(std::chrono::milliseconds(100)) / static_cast<int64_t>(consumers);
  uint64_t windows = 0, most_per_provider = 0;
  for (auto _ : st) {
    // State and port are rebuilt untimed for each window, so counts start at zero and no consumer
    // is already registered from the iteration before.
    st.PauseTiming();
    std::shared_ptr<CountingPort> port;
    auto s = leader_state(root, port);
    st.ResumeTiming();
    for (size_t i = 0; i < consumers; ++i) {
      const ByteSpan event(frames[i]);
      // Time is passed in rather than read from a clock, so the window's length does not depend on
      // how fast this loop runs.
      on_sensing_registration_payload(*s, 0x10000 + i, std::span(&event, 1), t0 + step * static_cast<int64_t>(i),
                                      1'765'000'000);
    }
    // A maximum over providers and windows, not a mean, so a single window that sent too much
    // still shows in the counter.
    for (NodeId p : kProviders) most_per_provider = std::max(most_per_provider, port->sent_to(p));
    ++windows;
  }
  st.SetItemsProcessed(static_cast<int64_t>(windows * consumers));
  st.counters["registrations_per_provider_per_100ms"] = static_cast<double>(most_per_provider);
}
BENCHMARK(BM_LeaderCoalescing)->Arg(1000)->MinTime(bench_min_time(1.0));

// Plays one simulated second per iteration. The loop stands in for the timer a caller would set:
// it remembers a deferred decision and redeems it once simulated time reaches its deadline.
void BM_ReresolutionPacing(benchmark::State& st) {
  const int announcements = full_or_smoke(1000, 10);
  const Instant t0 = Instant{} + std::chrono::hours(1);
  uint64_t runs = 0, requests = 0, seconds = 0;
  for (auto _ : st) {
    // A new throttle per iteration, because simulated time starts again at t0 and an old one would
    // hold state from later instants.
    ReresolutionThrottle throttle;
    std::optional<ReresolutionDecision> pending;
    Instant pending_at{};
    for (int i = 0; i < announcements; ++i) {
      // 1000 announcements land 1 ms apart, from 0 to 999 ms; the smoke run's 10 land 100 ms
      // apart. The division is in integers, so the count should divide 1000 evenly.
      const Instant now = t0 + std::chrono::milliseconds(i * (1000 / announcements));
      // A deferred run whose deadline passed ran before this request.
      if (pending && pending_at <= now) {
        // Redeemed at its own deadline rather than at now, as a punctual timer would do. It counts
        // as a run only if the throttle accepts the key and generation the decision carried.
        if (throttle.take_deferred(pending->key, pending->generation, pending_at)) ++runs;
        pending.reset();
      }
      const ReresolutionDecision d = throttle.request("temp", now);
      ++requests;
      if (d.kind == ReresolutionDecision::Kind::RunNow) ++runs;
      // Other kinds leave an earlier pending run in place; a new RunLater replaces it, so at most
      // one is outstanding.
      if (d.kind == ReresolutionDecision::Kind::RunLater) {
        pending = d;
        pending_at = now + d.delay;
      }
    }
    // A run deferred by one of the last announcements has no later request to trigger it, so it is
    // redeemed here and still counted for this second.
    if (pending && throttle.take_deferred(pending->key, pending->generation, pending_at)) ++runs;
    ++seconds;
  }
  st.SetItemsProcessed(static_cast<int64_t>(requests));
  st.counters["runs_per_second"] = static_cast<double>(runs) / static_cast<double>(seconds);
}
BENCHMARK(BM_ReresolutionPacing)->MinTime(bench_min_time(1.0));

// The leader's sends go out through a real egress node.
class EgressPort final : public SensingPort {
 public:
  explicit EgressPort(std::shared_ptr<EgressNode> egress) : egress_(std::move(egress)) {}
  std::optional<EntityId> pinned_entity(NodeId) const override { return std::nullopt; }
  bool auth_throttled(NodeId) override { return false; }
  std::optional<ByteArray<32>> adopted_org() const override { return std::nullopt; }
  bool peer_in_org(NodeId, const ByteArray<32>&) const override { return false; }
  // Uses the same spawn_frame_send that FanOutRig::raw calls directly, so the difference between
  // the two timings is the leader's own work.
  void send(NodeId dest, StreamId stream, SubprotocolId subprotocol, ByteSpan payload) override {
    spawn_frame_send(egress_, dest, stream, subprotocol, payload);
  }
  std::vector<ProviderCandidate> provider_candidates(const std::string&) const override { return candidates; }
  std::vector<ProviderCandidate> candidates;

 private:
  std::shared_ptr<EgressNode> egress_;
};

// A leader whose consumers each have a session, every consumer at an
// address of its own on 127.0.0.0/8 and one socket bound to all of them
// (which drops what it cannot hold: only the sending side is measured).
struct FanOutRig {
  static constexpr NodeId kLeader = 0x1EAD;
  static constexpr NodeId kProvider = 0x7001;
  // Declared first so that it is destroyed last: the socket and the egress node below were built
  // on this runtime and are released before it.
  std::unique_ptr<Runtime> rt = bench_runtime(2);
  std::shared_ptr<asio::ip::udp::socket> sink;
  std::shared_ptr<EgressNode> egress;
  std::shared_ptr<SensingState> state;
  std::vector<NodeId> consumers;
  SensingKey key;
  SensingAttestation sample;
  // Stays fixed for the rig's life; intake and all deliveries see the same instant.
  Instant now = Instant{} + std::chrono::hours(1);

  // The order matters: the sink's port goes into the peer addresses, the sessions must be in the
  // tables before consumers are served, and the egress node must exist before the port that sends
  // through it.
  explicit FanOutRig(size_t n) {
    sink = std::make_shared<asio::ip::udp::socket>(rt->io_context());
    sink->open(asio::ip::udp::v4());
    // Binding to any address lets one socket receive for all the 127.x.y.z consumers; port 0 lets
    // the system choose, and the choice is read back below.
    sink->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    const uint16_t port = sink->local_endpoint().port();
    auto layer = std::make_shared<SessionLayer>(SystemClock::instance());
    layer->node_id = kLeader;
    ByteArray<32> seed;
    random_bytes(seed, "FATAL: bench keys");
    for (size_t i = 0; i < n; ++i) {
      const NodeId id = 0x10000 + i;
      SessionKeys k;
      // Varies the random seed by key role in byte 0 and by consumer in bytes 1 and 2, so keys
      // differ up to 65,536 consumers. For i = 259, byte 1 is xored with 3 and byte 2 with 1.
      auto derive = [&](uint8_t tag) {
        ByteArray<32> b = seed;
        b[0] ^= tag;
        b[1] ^= static_cast<uint8_t>(i);
        b[2] ^= static_cast<uint8_t>(i >> 8);
        return SecretBytes<32>(std::span<const uint8_t, 32>(b));
      };
      k.tx_key = derive(1);
      k.rx_key = derive(2);
      k.route_hop_tx_key = derive(3);
      k.route_hop_rx_key = derive(4);
      k.session_id = 0x5E55'0000'0000 + i;
      const PeerAddr addr = PeerAddr::udp(SocketAddr::v4(
          {127, 0, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 2)}, port));
      auto session = PeerSession::create(k, addr, 4, false, SystemClock::instance());
      // The peer, session and address tables must agree on the same id, so each consumer is
      // entered in all three together.
      layer->peers->insert(id, PeerEntry{PeerPath::direct(addr), session, id, {}, std::nullopt});
      layer->session_index->insert(k.session_id, id);
      layer->addr_owners->insert(addr, id);
      consumers.push_back(id);
    }
    EgressSettings es;
    es.node_id = kLeader;
    EgressParts parts;
    parts.sessions = layer;
    parts.socket = bench_udp_socket(*rt);
    ProximitySettings ps;
    ps.own_identity = proximity_id_of(kLeader);
    parts.proximity = std::make_shared<ProximityGraph>(ps);
    egress = make_egress_node(es, std::move(parts), SystemClock::instance(), *rt);

    ByteArray<32> root{};
    root.fill(0x99);
    SensingSettings settings;
    settings.node_id = kLeader;
    settings.enabled = true;
    settings.owner_root = root;
    settings.leader_ttl_ceiling = WideDuration::from_secs(30);
    auto port_obj = std::make_shared<EgressPort>(egress);
    ProviderCandidate c;
    c.node = kProvider;
    c.same_root = true;
    c.reachable = true;
    port_obj->candidates.push_back(c);
    ByteArray<32> own{};
    own.fill(0x1E);
    state = std::make_shared<SensingState>(settings, make_keypair_handle(EntityKeypair::from_secret(own)), port_obj,
                                           std::nullopt);
    SensingInterest interest;
    interest.capability = "temp";
    interest.audience = root;
    for (NodeId id : consumers) {
      // Goes through encode and decode so that the intake gets a frame as it would come off the
      // wire. The root is passed in directly as the sender's.
      auto f = SensingFrame::decode(form0(interest, id));
      leader_intake(*state, *f, id, root, now);
    }
    // The consumers were joined to the provider the candidates named.
    key = {"temp", interest.digest(), kProvider};
    sample.interest_digest = key.interest_digest;
    sample.origin = kProvider;
    sample.capability = "temp";
    // Kind and cadence both describe the same 7 ms sampled outcome, so they have to be changed
    // together.
    sample.kind = outcome_fields(SensingOutcome::sampled(WideDuration::from_millis(7))).kind;
    sample.cadence = WideDuration::from_millis(7);
    sample.floor = WideDuration::from_secs(1);
    sample.root = root;
    sample.signature.fill(0x5A);  // checked by the intake, not by delivery
  }

  // One admitted sample: stored as the intake stores it, then handed to
  // every consumer. The status alternates so each consumer is due.
  void deliver(uint64_t seq) {
    // Callers pass a rising seq; its low bit becomes the status, so 1, 2, 3 give 1, 0, 1.
    sample.seq = seq;
    sample.status = static_cast<uint8_t>(seq & 1);
    {
      // Held for the store alone and released before the delivery pass is called.
      std::lock_guard delivery(state->delivery_mu);
      state->delivery.store_observation(key, sample);
    }
    deliver_to_consumers(*state, key, sample, true, now);
  }
  // The baseline: identical bytes to the same consumers, with no per-consumer decision or
  // encoding.
  void raw(ByteSpan bytes) {
    for (NodeId id : consumers) {
      spawn_frame_send(egress, id, kSensingLiveStream, subprotocol::kSensingAttestation, bytes);
    }
  }
};

void BM_LeaderFanOut(benchmark::State& st) {
  const size_t n = full_or_smoke<size_t>(static_cast<size_t>(st.range(0)), 3);
  FanOutRig rig(n);
  // Encoded once, outside the timed part, so the bare side pays for sending alone.
  const Bytes encoded = *rig.sample.encode();
  using Clock = std::chrono::steady_clock;
  Clock::duration leader{}, bare{};
  uint64_t seq = 1, rounds = 0;
  // Taken after the rig is built, so anything counted during setup is left out of the check below.
  const uint64_t before = rig.state->stats.leader_deliveries.load();
  for (auto _ : st) {
    const auto t0 = Clock::now();
    rig.deliver(seq++);
    const auto t1 = Clock::now();
    rig.raw(encoded);
    const auto t2 = Clock::now();
    leader += t1 - t0;
    bare += t2 - t1;
    ++rounds;
  }
  const uint64_t delivered = rig.state->stats.leader_deliveries.load() - before;
  // The ratio is fair only if both sides sent the same number of frames, so a round that missed a
  // consumer fails the benchmark.
  if (delivered != rounds * n) st.SkipWithError("a consumer missed a sample");
  const double leader_s = std::chrono::duration<double>(leader).count();
  const double bare_s = std::chrono::duration<double>(bare).count();
  st.counters["deliveries_per_s"] = static_cast<double>(delivered) / leader_s;
  st.counters["raw_sends_per_s"] = static_cast<double>(rounds * n) / bare_s;
  // Bare time over leader time: 8 ms bare against 10 ms through the leader gives 0.8, and higher
  // is better.
  st.counters["ratio"] = bare_s / leader_s;
  // The library divides this by the whole iteration, which includes the bare sends, so its rate is
  // lower than deliveries_per_s.
  st.SetItemsProcessed(static_cast<int64_t>(delivered));
}
BENCHMARK(BM_LeaderFanOut)->Arg(10)->Arg(100)->Arg(1000)->MinTime(bench_min_time(1.0))->UseRealTime();

// The same request cost alone, and the verify it is weighed against.
void BM_ThrottleRequest(benchmark::State& st) {
  // One throttle and one key for the whole run, with time moving 1 ms per request, the rate
  // BM_ReresolutionPacing uses. Deferred runs are not redeemed, so the cost is that of request
  // alone.
  ReresolutionThrottle throttle;
  Instant now = Instant{} + std::chrono::hours(1);
  for (auto _ : st) {
    now += std::chrono::milliseconds(1);
    benchmark::DoNotOptimize(throttle.request("temp", now));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ThrottleRequest)->MinTime(bench_min_time(1.0));

void BM_AnnouncementVerifyBaseline(benchmark::State& st) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) {
    st.SkipWithError("libsodium did not start");
    return;
  }
  std::vector<unsigned char> message(600, 0x5A);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  // Signing happens once, before the loop. The length output may be null because a detached
  // Ed25519 signature has a fixed size.
  crypto_sign_detached(sig, nullptr, message.data(), message.size(), sk);
  for (auto _ : st) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, message.data(), message.size(), pk));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_AnnouncementVerifyBaseline)->MinTime(bench_min_time(1.0));

}  // namespace
