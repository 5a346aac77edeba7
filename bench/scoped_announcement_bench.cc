// Org-scoped announcements through the 0x0C04 arm, beside a bare Ed25519
// verification in the same run: an event relayed by a node outside the
// audience (shape, outer signature, dedupe, relay), one ingested by a node
// of the audience (plus certificate check, open, digests, store), and a
// duplicate dropped at the relay cache. Also one seal.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_support.h"
#include "core/capabilities/capability_set.h"
#include "core/org/scoped_announcement.h"
#include "core/zori/inbound/scoped_announcement_arm.h"
#include "platform/ed25519.h"

namespace {

using namespace zev;

constexpr uint64_t kNow = 1'700'000'000;
const size_t kEvents = full_or_smoke<size_t>(8192, 64);  // the relay cache's bound
constexpr NodeId kSenders = 8;     // 1,024 records each

const EntityKeypair& provider() {
  static const EntityKeypair kKey = [] {
    ByteArray<32> seed;
    seed.fill(5);
    return EntityKeypair::from_secret(seed);
  }();
  return kKey;
}

const OwnerAudienceCredential& audience() {
  static const OwnerAudienceCredential kCredential = OwnerAudienceCredential::generate(bench_org_key().org_id());
  return kCredential;
}

Bytes descriptor() {
  CapabilitySet set;
  set.add_tag("zrpc:echo");
  set.add_tag("zrpc:sum");
  return set.encode_compact();
}

const OrgMembershipCert& provider_cert() {
  static const OrgMembershipCert kCert =
      *OrgMembershipCert::issue_at(bench_org_key(), provider().entity_id(), 1, 86400, kNow);
  return kCert;
}

ScopedAnnouncement sealed(uint64_t version) {
  return *ScopedAnnouncement::seal(provider(), bench_org_key().org_id(), provider_cert(),
                                   audience().audience_handle, ByteArray<32>{},
                                   audience().audience_key.span(), version, kNow + 3600,
                                   descriptor());
}

// Relayed copies (hop 1) with distinct versions, so none is a duplicate.
const std::vector<Bytes>& events() {
  static const std::vector<Bytes> kAll = [] {
    std::vector<Bytes> out;
    for (uint64_t v = 1; v <= kEvents; ++v) out.push_back(encode_scoped_event(1, sealed(v)));
    return out;
  }();
  return kAll;
}

std::shared_ptr<NodeOrgState> member_state() {
  auto org = std::make_shared<NodeOrgState>();
  auto own = OrgMembershipCert::issue_at(bench_org_key(), EntityId{}, 1, 86400, kNow);
  auto store = std::make_shared<RevocationStore>("/nonexistent/scoped-bench/revocation-state.json",
                                                 SidecarIdentity{}, FloorMap{});
  auto authority = std::make_shared<const NodeAuthority>(NodeAuthority{
      store, NodeAuthorityConfig{1, bench_org_key().org_id(), *own, 0}, audience().clone()});
  std::lock_guard lock(org->epoch.mu);
  org->set_installed_authority(authority);
  org->set_installed_store(store);
  return org;
}

// Runs the events through a fresh arm, starting again with an empty relay
// cache once every event has been seen.
void run_arm(benchmark::State& state, std::shared_ptr<NodeOrgState> org) {
  const std::vector<Bytes>& all = events();
  auto make_arm = [&] {
    ScopedArmParts parts;
    parts.org = org;
    parts.state = std::make_shared<ScopedArmState>();
    parts.forward = [](Bytes event, NodeId) { benchmark::DoNotOptimize(event.data()); };
    return std::make_unique<ScopedAnnouncementArm>(std::move(parts));
  };
  auto arm = make_arm();
  size_t i = 0;
  for (auto _ : state) {
    if (i == all.size()) {
      state.PauseTiming();
      arm = make_arm();
      i = 0;
      state.ResumeTiming();
    }
    arm->on_event(all[i], static_cast<NodeId>(i % kSenders + 1), kNow);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ScopedEventRelayedOutsideTheAudience(benchmark::State& state) {
  run_arm(state, std::make_shared<NodeOrgState>());
}
BENCHMARK(BM_ScopedEventRelayedOutsideTheAudience);

void BM_ScopedEventIngestedInTheAudience(benchmark::State& state) {
  run_arm(state, member_state());
}
BENCHMARK(BM_ScopedEventIngestedInTheAudience);

void BM_ScopedEventDuplicate(benchmark::State& state) {
  ScopedArmParts parts;
  parts.org = std::make_shared<NodeOrgState>();
  parts.state = std::make_shared<ScopedArmState>();
  parts.forward = [](Bytes, NodeId) {};
  ScopedAnnouncementArm arm(std::move(parts));
  const Bytes& event = events()[0];
  arm.on_event(event, 1, kNow);
  for (auto _ : state) arm.on_event(event, 1, kNow);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScopedEventDuplicate);

void BM_ScopedSeal(benchmark::State& state) {
  uint64_t v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sealed(++v));
}
BENCHMARK(BM_ScopedSeal);

void BM_BareEd25519Verify(benchmark::State& state) {
  const Bytes msg(600, 0x42);
  const Signature sig = provider().sign(msg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ed25519_verify(provider().entity_id().fixed_span(), msg, sig).ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEd25519Verify);

}  // namespace
