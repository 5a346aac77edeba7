#include "core/sensing/leader_intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "core/sensing/registration_intake.h"
#include "core/sensing/sensing_frame.h"
#include "tests/core/sensing/sensing_mesh_support.h"

namespace zev {
namespace {

using testing::frames_to;
using testing::SentFrame;

constexpr auto kMs = std::chrono::milliseconds(1);

ProviderCandidate candidate(NodeId node, uint64_t latency_ms) {
  ProviderCandidate c;
  c.node = node;
  c.latency = WideDuration::from_millis(latency_ms);
  c.same_root = true;
  c.reachable = true;
  return c;
}

// Leader L (ttl ceiling 10 s), providers P1 and P2 (floor 50 ms), consumers
// C1 and C2; P1's identity is everyone's owner root.
struct LeaderRig {
  testing::SensingMesh mesh;
  NodeId l = 0, p1 = 0, p2 = 0, c1 = 0, c2 = 0;
  ByteArray<32> root{};
  SensingInterest interest;
  Instant t0 = Instant{} + std::chrono::hours(5);

  LeaderRig() {
    ByteArray<32> seed{};
    seed.fill(0x31);
    root = EntityKeypair::from_secret(seed).entity_id().bytes;
    p1 = mesh.add(0x31, root, ProviderSettings{WideDuration::from_millis(50), 1}).id();
    p2 = mesh.add(0x32, root, ProviderSettings{WideDuration::from_millis(50), 2}).id();
    l = mesh.add(0x1E, root, std::nullopt, WideDuration::from_secs(10)).id();
    c1 = mesh.add(0xC1, root).id();
    c2 = mesh.add(0xC2, root).id();
    mesh.pin_all();
    interest = testing::mesh_interest("temp", 0, root);
    interest.selector = SensingSelector::any();
    resolve_to({candidate(p2, 5), candidate(p1, 2)});
  }
  SensingState& L() { return *mesh.node(l).state; }
  void resolve_to(std::vector<ProviderCandidate> c) { mesh.node(l).port->set_candidates("temp", std::move(c)); }
  SensingKey branch(NodeId provider) const { return testing::mesh_key(interest, provider); }

  SensingFrame form0(NodeId consumer, WideDuration interval, WideDuration ttl = WideDuration::from_secs(60)) const {
    SensingFrame f = SensingFrame::provider_registration(interest, 0, interval, ttl);
    f.form = SensingFrame::Form::CapabilityRegistration;
    f.registration.consumer = consumer;
    return f;
  }
  void send(NodeId from, const SensingFrame& f, Instant now) {
    auto bytes = f.encode();
    ASSERT_TRUE(bytes.ok());
    const ByteSpan event(*bytes);
    on_sensing_registration_payload(L(), from, std::span(&event, 1), now, 1'765'000'000);
  }
  // Registrations queued at L, decoded, by destination.
  std::vector<std::pair<NodeId, SensingFrame>> upstream() const {
    std::vector<std::pair<NodeId, SensingFrame>> out;
    for (const SentFrame& f : mesh.queued()) {
      if (f.from != l || f.subprotocol != subprotocol::kSensingRegistration) continue;
      auto d = SensingFrame::decode(f.payload);
      if (d.ok()) out.emplace_back(f.dest, *d);
    }
    return out;
  }
};

TEST(LeaderIntake, RefusalsAreShownAndLeaveTheLeaderAsItWas) {
  ByteArray<32> other{};
  other.fill(0x77);
  struct Case {
    const char* name;
    std::function<SensingFrame(const LeaderRig&)> frame;
    std::string text;  // empty: the consumer/origin text
    uint64_t scope = 0, identity = 0;
  };
  const std::vector<Case> cases = {
      {"provider form",
       [](const LeaderRig& x) {
         return SensingFrame::provider_registration(x.interest, x.p1, WideDuration::from_secs(1),
                                                    WideDuration::from_secs(30));
       },
       "frame is not a leader-addressed CapabilityRegistration"},
      {"consumer is not the sender", [](const LeaderRig& x) { return x.form0(0xAB, WideDuration::from_secs(1)); }, "",
       1, 1},
      {"claimed root unbacked",
       [other](const LeaderRig& x) {
         SensingInterest elsewhere = x.interest;
         elsewhere.audience = other;
         SensingFrame f = SensingFrame::provider_registration(elsewhere, 0, WideDuration::from_secs(1),
                                                              WideDuration::from_secs(30));
         f.form = SensingFrame::Form::CapabilityRegistration;
         f.registration.consumer = x.c1;
         return f;
       },
       "scope validation refused: wire-claimed root not backed by session identity", 1, 1},
      {"digest mismatch",
       [](const LeaderRig& x) {
         SensingFrame f = x.form0(x.c1, WideDuration::from_secs(1));
         f.registration.interest_digest.bytes[0] ^= 1;
         return f;
       },
       "re-derived interest digest does not match the frame's claim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderRig x;
    const SensingFrame f = c.frame(x);
    std::lock_guard lock(x.L().leader_mu);
    auto admitted = admit_capability_registration(x.L(), *x.L().leader, WideDuration::from_secs(10), f, x.c1, x.root,
                                                  {candidate(x.p1, 1)}, x.t0);
    ASSERT_FALSE(admitted.ok());
    const std::string want =
        c.text.empty() ? "frame consumer 0xab is not the authenticated routed origin " + node_id_text(x.c1) : c.text;
    EXPECT_EQ(admitted.error().message(), want);
    EXPECT_EQ(x.L().stats.scope_refusals.load(), c.scope);
    EXPECT_EQ(x.L().stats.identity_refusals.load(), c.identity);
    EXPECT_TRUE(x.L().leader->interests.empty());
    EXPECT_EQ(x.L().leader->table.row_count(), 0u);
  }
  // Through the intake: counted, nothing written or sent.
  LeaderRig r;
  r.send(r.c2, r.form0(r.c1, WideDuration::from_secs(1)), r.t0);
  EXPECT_EQ(r.L().stats.leader_refusals.load(), 1u);
  EXPECT_EQ(r.L().table.row_count(), 0u);
  EXPECT_TRUE(r.mesh.queued().empty());
}

TEST(LeaderIntake, TwoConsumersWithinTheWindowCostEachProviderOneRegistration) {
  LeaderRig r;
  r.send(r.c1, r.form0(r.c1, WideDuration::from_secs(2)), r.t0);
  auto up = r.upstream();
  ASSERT_EQ(up.size(), 2u);
  // Nearest first; the branch rows carry the smaller of the frame's ttl and
  // the soft-state ttl, the consumers' rows the leader's ceiling.
  EXPECT_EQ(up[0].first, r.p1);
  EXPECT_EQ(up[1].first, r.p2);
  for (const auto& [dest, f] : up) {
    EXPECT_EQ(f.form, SensingFrame::Form::ProviderRegistration);
    EXPECT_EQ(f.registration.provider, dest);
    EXPECT_EQ(f.registration.interval, WideDuration::from_secs(2));
    EXPECT_EQ(f.registration.ttl, WideDuration::from_secs(30));
    EXPECT_EQ(f.registration.interest_digest, r.interest.digest());
  }
  EXPECT_EQ(r.L().leader->table.find_holder(r.branch(r.p1), HolderId::peer(r.c1))->ttl, WideDuration::from_secs(10));
  const auto branch_row = r.L().table.find_holder(r.branch(r.p1), HolderId::local(HolderKind::Leader, 0));
  ASSERT_TRUE(branch_row);
  EXPECT_EQ(branch_row->ttl, WideDuration::from_secs(30));
  auto frames = r.mesh.flush(r.t0);
  EXPECT_EQ(r.mesh.node(r.p1).state->table.live_cadence(r.branch(r.p1), r.t0), WideDuration::from_secs(2));
  EXPECT_EQ(r.mesh.node(r.p2).state->table.live_cadence(r.branch(r.p2), r.t0), WideDuration::from_secs(2));

  // The second consumer 50 ms later, asking more often: joined, the rows'
  // aggregate moves, but the debounce holds the frames back.
  r.send(r.c2, r.form0(r.c2, WideDuration::from_secs(1)), r.t0 + 50 * kMs);
  EXPECT_TRUE(r.upstream().empty());
  EXPECT_EQ(r.L().stats.leader_created.load(), 1u);
  EXPECT_EQ(r.L().stats.leader_joined.load(), 1u);
  EXPECT_EQ(r.L().leader->interests.size(), 1u);
  EXPECT_EQ(r.L().table.live_cadence(r.branch(r.p1), r.t0 + 50 * kMs), WideDuration::from_secs(1));
  // Past the window its renewal carries the new aggregate.
  r.send(r.c2, r.form0(r.c2, WideDuration::from_secs(1)), r.t0 + 150 * kMs);
  up = r.upstream();
  ASSERT_EQ(up.size(), 2u);
  for (const auto& [dest, f] : up) EXPECT_EQ(f.registration.interval, WideDuration::from_secs(1));
}

TEST(LeaderIntake, ABranchOnTheLeaderItselfAdmitsAnOriginStreamAndSendsNothing) {
  testing::SensingMesh mesh;
  ByteArray<32> seed{};
  seed.fill(0x41);
  const ByteArray<32> root = EntityKeypair::from_secret(seed).entity_id().bytes;
  testing::MeshNode& l = mesh.add(0x41, root, ProviderSettings{WideDuration::from_millis(50), 9}, WideDuration::from_secs(10));
  const NodeId c = mesh.add(0xC3, root).id();
  mesh.pin_all();
  l.port->set_candidates("temp", {candidate(l.id(), 0)});
  SensingInterest interest = testing::mesh_interest("temp", 0, root);
  interest.selector = SensingSelector::any();
  SensingFrame f = SensingFrame::provider_registration(interest, 0, WideDuration::from_secs(1), WideDuration::from_secs(30));
  f.form = SensingFrame::Form::CapabilityRegistration;
  f.registration.consumer = c;
  auto bytes = f.encode();
  ASSERT_TRUE(bytes.ok());
  const ByteSpan event(*bytes);
  const Instant t0 = Instant{} + std::chrono::hours(1);
  on_sensing_registration_payload(*l.state, c, std::span(&event, 1), t0, 1'765'000'000);
  EXPECT_TRUE(mesh.queued().empty());
  std::lock_guard lock(l.state->streams_mu);
  EXPECT_EQ(l.state->streams->live_count(), 1u);
}

class RecordingRunner final : public ReresolutionRunner {
 public:
  void run_now(std::string capability) override { now.push_back(std::move(capability)); }
  void run_later(std::string capability, ByteArray<32> key, uint64_t generation, Instant deadline) override {
    later.push_back({std::move(capability), key, generation, deadline});
  }
  struct Later {
    std::string capability;
    ByteArray<32> key;
    uint64_t generation;
    Instant deadline;
  };
  std::vector<std::string> now;
  std::vector<Later> later;
};

TEST(LeaderReresolution, AWithdrawnProviderIsReleasedAndANewOneRegisteredWithTheSoftStateTtl) {
  LeaderRig r;
  r.resolve_to({candidate(r.p1, 2)});
  r.send(r.c1, r.form0(r.c1, WideDuration::from_secs(2)), r.t0);
  r.send(r.c2, r.form0(r.c2, WideDuration::from_secs(3)), r.t0 + kMs);
  r.mesh.flush(r.t0);
  ASSERT_TRUE(r.mesh.node(r.p1).state->table.live_cadence(r.branch(r.p1), r.t0));

  // P1 withdrew, P2 announced.
  r.resolve_to({candidate(r.p2, 5)});
  const Instant t1 = r.t0 + 20 * kMs;
  EXPECT_TRUE(reresolve_capability(r.L(), "temp", t1));
  auto frames = r.mesh.flush(t1);
  const auto to_p1 = frames_to(frames, r.p1, subprotocol::kSensingRegistration);
  ASSERT_EQ(to_p1.size(), 1u);
  EXPECT_EQ(SensingFrame::decode(to_p1[0].payload)->form, SensingFrame::Form::Release);
  EXPECT_FALSE(r.mesh.node(r.p1).state->table.live_cadence(r.branch(r.p1), t1));
  const auto to_p2 = frames_to(frames, r.p2, subprotocol::kSensingRegistration);
  ASSERT_EQ(to_p2.size(), 1u);
  const auto reg = SensingFrame::decode(to_p2[0].payload);
  EXPECT_EQ(reg->form, SensingFrame::Form::ProviderRegistration);
  EXPECT_EQ(reg->registration.ttl, WideDuration::from_secs(30));
  // Both consumers followed to the new branch: the smaller interval leads.
  EXPECT_EQ(reg->registration.interval, WideDuration::from_secs(2));
  EXPECT_EQ(r.L().leader->interests.begin()->second.primary, std::vector<NodeId>{r.p2});
  EXPECT_FALSE(r.L().table.find_holder(r.branch(r.p1), HolderId::local(HolderKind::Leader, 0)));

  // Nothing moved since: no change, no frame.
  EXPECT_FALSE(reresolve_capability(r.L(), "temp", t1 + kMs));
  EXPECT_TRUE(r.mesh.queued().empty());
  // No candidate left: the coalesced interest goes and P2 is released.
  r.resolve_to({});
  EXPECT_TRUE(reresolve_capability(r.L(), "temp", t1 + 2 * kMs));
  EXPECT_TRUE(r.L().leader->interests.empty());
  frames = r.mesh.flush(t1 + 2 * kMs);
  ASSERT_EQ(frames_to(frames, r.p2, subprotocol::kSensingRegistration).size(), 1u);
}

TEST(LeaderReresolution, AnnouncementsTenMillisecondsApartRunOnceNowAndOnceLater) {
  LeaderRig r;
  r.send(r.c1, r.form0(r.c1, WideDuration::from_secs(2)), r.t0);
  r.mesh.drop_queued();
  RecordingRunner runner;
  const std::vector<std::string> names = leader_capabilities(r.L());
  ASSERT_EQ(names, std::vector<std::string>{"temp"});
  for (int i = 0; i < 3; ++i) request_reresolution(r.L(), names, r.t0 + i * 10 * kMs, runner);
  ASSERT_EQ(runner.now, std::vector<std::string>{"temp"});
  ASSERT_EQ(runner.later.size(), 1u);
  EXPECT_EQ(runner.later[0].deadline, r.t0 + 100 * kMs);

  // The deferred run counts as the last run; a stale generation does nothing.
  const uint64_t runs = r.L().stats.reresolutions.load();
  const auto& d = runner.later[0];
  EXPECT_FALSE(run_deferred_reresolution(r.L(), d.capability, d.key, d.generation + 1, d.deadline));
  EXPECT_EQ(r.L().stats.reresolutions.load(), runs);
  r.resolve_to({candidate(r.p1, 2)});  // P2 went
  const uint64_t changes = r.L().change_count();
  EXPECT_TRUE(run_deferred_reresolution(r.L(), d.capability, d.key, d.generation, d.deadline));
  EXPECT_EQ(r.L().stats.reresolutions.load(), runs + 1);
  EXPECT_GT(r.L().change_count(), changes);
  EXPECT_FALSE(run_deferred_reresolution(r.L(), d.capability, d.key, d.generation, d.deadline));
  // 150 ms after that run: at once.
  request_reresolution(r.L(), names, d.deadline + 150 * kMs, runner);
  EXPECT_EQ(runner.now.size(), 2u);
}

}  // namespace
}  // namespace zev
