// The leader's coalescing: consumers of one interest registering within one
// 100 ms window, and the registrations each chosen provider receives for
// them (at most one per window).
//
// Re-resolution pacing: one capability changed by 1000 announcements a
// second for one simulated second through the throttle, counting the
// re-resolutions that run (at most 20 a second); the throttle's cost per
// request beside one Ed25519 verify of an announcement-sized message, the
// least any signed announcement's ingest spends (target: under 5 %).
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
#include "core/identity/entity.h"
#include "core/sensing/leader_intake.h"
#include "core/sensing/registration_intake.h"
#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_state.h"

namespace {

using namespace zev;

// Every peer is pinned to the owner root; registrations are counted by
// destination.
class CountingPort final : public SensingPort {
 public:
  explicit CountingPort(EntityId root) : root_(root) {}
  std::optional<EntityId> pinned_entity(NodeId) const override { return root_; }
  bool auth_throttled(NodeId) override { return false; }
  std::optional<ByteArray<32>> adopted_org() const override { return std::nullopt; }
  bool peer_in_org(NodeId, const ByteArray<32>&) const override { return false; }
  void send(NodeId dest, StreamId, SubprotocolId subprotocol, ByteSpan) override {
    if (subprotocol != subprotocol::kSensingRegistration) return;
    std::lock_guard lock(mu_);
    ++sent_[dest];
  }
  std::vector<ProviderCandidate> provider_candidates(const std::string&) const override { return candidates; }

  std::vector<ProviderCandidate> candidates;
  uint64_t sent_to(NodeId dest) {
    std::lock_guard lock(mu_);
    return sent_[dest];
  }

 private:
  EntityId root_;
  std::mutex mu_;
  std::map<NodeId, uint64_t> sent_;
};

constexpr NodeId kProviders[] = {0x7001, 0x7002, 0x7003};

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
    c.latency = WideDuration::from_millis(p & 0xF);
    port->candidates.push_back(c);
  }
  ByteArray<32> own{};
  own.fill(0x1E);
  return std::make_shared<SensingState>(s, make_keypair_handle(EntityKeypair::from_secret(own)), port, std::nullopt);
}

Bytes form0(const SensingInterest& interest, NodeId consumer) {
  SensingFrame f = SensingFrame::provider_registration(interest, 0, WideDuration::from_secs(1), WideDuration::from_secs(30));
  f.form = SensingFrame::Form::CapabilityRegistration;
  f.registration.consumer = consumer;
  return *f.encode();
}

void BM_LeaderCoalescing(benchmark::State& st) {
  const size_t consumers = full_or_smoke<size_t>(static_cast<size_t>(st.range(0)), 4);
  ByteArray<32> root{};
  root.fill(0x99);
  SensingInterest interest;
  interest.capability = "temp";
  interest.audience = root;
  std::vector<Bytes> frames;
  for (size_t i = 0; i < consumers; ++i) frames.push_back(form0(interest, 0x10000 + i));
  const Instant t0 = Instant{} + std::chrono::hours(1);
  const Duration step = Duration(std::chrono::milliseconds(100)) / static_cast<int64_t>(consumers);
  uint64_t windows = 0, most_per_provider = 0;
  for (auto _ : st) {
    st.PauseTiming();
    std::shared_ptr<CountingPort> port;
    auto s = leader_state(root, port);
    st.ResumeTiming();
    for (size_t i = 0; i < consumers; ++i) {
      const ByteSpan event(frames[i]);
      on_sensing_registration_payload(*s, 0x10000 + i, std::span(&event, 1), t0 + step * static_cast<int64_t>(i),
                                      1'765'000'000);
    }
    for (NodeId p : kProviders) most_per_provider = std::max(most_per_provider, port->sent_to(p));
    ++windows;
  }
  st.SetItemsProcessed(static_cast<int64_t>(windows * consumers));
  st.counters["registrations_per_provider_per_100ms"] = static_cast<double>(most_per_provider);
}
BENCHMARK(BM_LeaderCoalescing)->Arg(1000)->MinTime(bench_min_time(1.0));

void BM_ReresolutionPacing(benchmark::State& st) {
  const int announcements = full_or_smoke(1000, 10);
  const Instant t0 = Instant{} + std::chrono::hours(1);
  uint64_t runs = 0, requests = 0, seconds = 0;
  for (auto _ : st) {
    ReresolutionThrottle throttle;
    std::optional<ReresolutionDecision> pending;
    Instant pending_at{};
    for (int i = 0; i < announcements; ++i) {
      const Instant now = t0 + std::chrono::milliseconds(i * (1000 / announcements));
      // A deferred run whose deadline passed ran before this request.
      if (pending && pending_at <= now) {
        if (throttle.take_deferred(pending->key, pending->generation, pending_at)) ++runs;
        pending.reset();
      }
      const ReresolutionDecision d = throttle.request("temp", now);
      ++requests;
      if (d.kind == ReresolutionDecision::Kind::RunNow) ++runs;
      if (d.kind == ReresolutionDecision::Kind::RunLater) {
        pending = d;
        pending_at = now + d.delay;
      }
    }
    if (pending && throttle.take_deferred(pending->key, pending->generation, pending_at)) ++runs;
    ++seconds;
  }
  st.SetItemsProcessed(static_cast<int64_t>(requests));
  st.counters["runs_per_second"] = static_cast<double>(runs) / static_cast<double>(seconds);
}
BENCHMARK(BM_ReresolutionPacing)->MinTime(bench_min_time(1.0));

// The same request cost alone, and the verify it is weighed against.
void BM_ThrottleRequest(benchmark::State& st) {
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
  if (sodium_init() < 0) {
    st.SkipWithError("libsodium did not start");
    return;
  }
  std::vector<unsigned char> message(600, 0x5A);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  crypto_sign_detached(sig, nullptr, message.data(), message.size(), sk);
  for (auto _ : st) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, message.data(), message.size(), pk));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_AnnouncementVerifyBaseline)->MinTime(bench_min_time(1.0));

}  // namespace
