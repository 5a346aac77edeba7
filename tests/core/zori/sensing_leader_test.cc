// A leader between two consumers and two providers on loopback: which
// providers it chooses from its capability index, how it coalesces its
// consumers' registrations, and how announcements re-resolve them.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/capabilities/capability_fold.h"
#include "core/capabilities/capability_payload.h"
#include "core/rpc/service_registry.h"
#include "core/sensing/candidate_resolution.h"
#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_state.h"
#include "core/zori/announce_node.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/frame_arms.h"
#include "core/zori/node.h"
#include "core/zori/subprotocol_table.h"
#include "sensing_org_support.h"
#include "support/runtime_support.h"

namespace zev {
namespace sensing_leader_test {
namespace {

using zori_test::SevenMsSource;

// A provider's registration arm, as it was, with every provider
// registration it passes on written down.
class RecordingRegistrationArm final : public FrameArm {
 public:
  explicit RecordingRegistrationArm(FrameArm* inner) : inner_(inner) {}
  void on_frame(const DispatchFrame& frame) override {
    EventReader reader = frame.events();
    while (auto event = reader.next()) {
      auto decoded = SensingFrame::decode(*event);
      if (!decoded.ok() || decoded->form != SensingFrame::Form::ProviderRegistration) continue;
      std::lock_guard lock(mu_);
      seen_.push_back(decoded->registration);
    }
    inner_->on_frame(frame);
  }
  std::vector<SensingRegistration> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  FrameArm* inner_;
  mutable std::mutex mu_;
  std::vector<SensingRegistration> seen_;
};

std::shared_ptr<RecordingRegistrationArm> record_registrations(ZoriNode& node) {
  const uint8_t slot = *subprotocol_info(subprotocol::kSensingRegistration).arm_slot;
  DispatchContext dispatch = node.dispatch_context();
  auto arm = std::make_shared<RecordingRegistrationArm>(dispatch.arms->get(slot));
  dispatch.arms->install(subprotocol::kSensingRegistration, arm);
  return arm;
}

// Consumers C1 and C2 each with a session to leader L only; L with sessions
// to providers P1 and P2. P1's identity is the owner root. L runs on the
// fixture's manual clock, so its throttle and debounce windows move only
// when the test says.
struct SensingLeaderNodes : zori_test::SensingOrgNodes {
  void SetUp() override {
    root = identity_of(0xA5);
    p1 = add(0xA5, true);
    p2 = add(0xB2, true);
    NodeEnvironment env;
    env.clock = &manual_clock;
    l = add(0x1C, false, WideDuration::from_secs(10), env);
    c1 = add(0xC1, false);
    c2 = add(0xC2, false);
    ASSERT_TRUE(p1 && p2 && l && c1 && c2);
    for (const auto& n : {p1, p2, l}) n->service_registry().record("echo", 1, ServiceScope::Public);
    sl = l->sensing();
    ASSERT_TRUE(sl && p1->sensing() && p2->sensing() && c1->sensing() && c2->sensing());
    for (const auto& p : {p1, p2}) p->sensing()->sources.register_source("rtt", std::make_shared<SevenMsSource>());
    at_p1 = record_registrations(*p1);
    at_p2 = record_registrations(*p2);
    // Sessions are opened towards L, whose own timers stand still.
    ASSERT_TRUE(connect(*c1, *l) && connect(*c2, *l) && connect(*p1, *l) && connect(*p2, *l));
    ASSERT_TRUE(announce(*p1, {"rtt"}) && announce(*p2, {"rtt"}) && announce(*l) && announce(*c1) &&
                announce(*c2));
    ASSERT_TRUE(testing::eventually([&] {
      return member_at(*l, c1->node_id()) && member_at(*l, c2->node_id()) && member_at(*p1, l->node_id()) &&
             member_at(*p2, l->node_id()) && member_at(*l, p1->node_id()) && member_at(*l, p2->node_id());
    }));
    pin_all();
    // Both providers in L's fold before any consumer registers: L's clock
    // stands still, so a re-resolution deferred by a late entry would wait
    // for the test to move it.
    ASSERT_TRUE(testing::eventually([&] { return sl->port().provider_candidates("rtt").size() == 2; }));
  }

  // A form-0 registration from `consumer` to L.
  SensingInterest register_with_leader(const std::shared_ptr<ZoriNode>& consumer, SensingSelector selector,
                                       WideDuration interval) {
    SensingInterest interest;
    interest.capability = "rtt";
    interest.selector = std::move(selector);
    interest.audience = root;
    SensingFrame form0 = SensingFrame::provider_registration(interest, 0, interval, WideDuration::from_secs(30));
    form0.form = SensingFrame::Form::CapabilityRegistration;
    form0.registration.consumer = consumer->node_id();
    auto bytes = form0.encode();
    EXPECT_TRUE(bytes.ok());
    if (bytes.ok()) {
      consumer->sensing()->port().send(l->node_id(), kSensingRegistrationStream, subprotocol::kSensingRegistration,
                                       *bytes);
    }
    return interest;
  }

  std::optional<HolderEntry> leader_holds(const SensingKey& branch, const std::shared_ptr<ZoriNode>& consumer) {
    std::lock_guard leader(sl->leader_mu);
    return sl->leader->table.find_holder(branch, HolderId::peer(consumer->node_id()));
  }
  static std::optional<HolderEntry> provider_holds(const ZoriNode& provider, const SensingKey& branch,
                                                   NodeId holder) {
    auto s = provider.sensing();
    std::lock_guard table(s->table_mu);
    return s->table.find_holder(branch, HolderId::peer(holder));
  }

  std::shared_ptr<ZoriNode> p1, p2, l, c1, c2;
  std::shared_ptr<SensingState> sl;
  std::shared_ptr<RecordingRegistrationArm> at_p1, at_p2;
};

// L's view of the publishers: ascending by node, the owner root's alone
// same-root, and a "zrpc:" service L serves itself leaves L out.
TEST_F(SensingLeaderNodes, TheLeaderSeesItsCandidatesInNodeOrderWithoutItsOwnService) {
  const std::vector<NodeId> providers = [&] {
    std::vector<NodeId> v{p1->node_id(), p2->node_id()};
    std::sort(v.begin(), v.end());
    return v;
  }();
  auto nodes_of = [](const std::vector<ProviderCandidate>& cs) {
    std::vector<NodeId> out;
    for (const ProviderCandidate& c : cs) out.push_back(c.node);
    return out;
  };
  // Both entries reach L's fold on their own time (slow under a sanitizer).
  std::vector<ProviderCandidate> rtt;
  ASSERT_TRUE(testing::eventually([&] {
    rtt = sl->port().provider_candidates("rtt");
    return nodes_of(rtt) == providers;
  }));
  for (const ProviderCandidate& c : rtt) {
    EXPECT_EQ(c.same_root, c.node == p1->node_id());
    EXPECT_TRUE(c.reachable);
  }

  // L announces "zrpc:echo" like P1 and P2; once its own entry is in its
  // index, the service's capability still names only the other two.
  if (!l->folds().capability->find_entry({0, l->node_id()})) {
    CapabilityPayload own;
    own.attributes.tags.push_back(std::make_shared<const std::string>("zrpc:echo"));
    own.attributes.is_signed = true;
    own.key_word = 9;
    own.publisher = l->node_id();
    own.generation = 1;
    own.ttl_secs = 3600;
    ASSERT_TRUE(l->folds().capability->apply_payload(std::move(own)).ok());
  }
  EXPECT_EQ(nodes_of(sl->port().provider_candidates("zrpc:echo")), providers);
  ASSERT_TRUE(l->service_registry().remove("echo", 1));
  std::vector<NodeId> with_l = providers;
  with_l.push_back(l->node_id());
  std::sort(with_l.begin(), with_l.end());
  EXPECT_EQ(nodes_of(sl->port().provider_candidates("zrpc:echo")), with_l) << "a service L no longer serves";
}

// Both consumers ask for Any within one window: L chooses P1 alone (P2 is
// not the owner root's) and P1 hears one registration, carrying the first
// consumer's interval; L holds both consumers on the branch. A Node selector
// reaches P2.
TEST_F(SensingLeaderNodes, TwoConsumersCostTheOwnerRootOneRegistrationAndANodeSelectorReachesTheOther) {
  const SensingInterest any = register_with_leader(c1, SensingSelector::any(), WideDuration::from_secs(1));
  const SensingKey branch{"rtt", any.digest(), p1->node_id()};
  ASSERT_TRUE(testing::eventually([&] { return leader_holds(branch, c1).has_value(); }));
  (void)register_with_leader(c2, SensingSelector::any(), WideDuration::from_millis(500));
  ASSERT_TRUE(testing::eventually([&] { return leader_holds(branch, c2).has_value(); }));
  ASSERT_TRUE(testing::eventually([&] { return provider_holds(*p1, branch, l->node_id()).has_value(); }));
  {
    std::lock_guard leader(sl->leader_mu);
    ASSERT_EQ(sl->leader->interests.size(), 1u);
    EXPECT_EQ(sl->leader->interests.begin()->second.primary, std::vector<NodeId>{p1->node_id()});
    EXPECT_EQ(sl->leader->table.live_cadence(branch, manual_clock.now()), WideDuration::from_millis(500));
  }
  EXPECT_EQ(sl->stats.leader_created.load(), 1u);
  EXPECT_EQ(sl->stats.leader_joined.load(), 1u);
  // P1's samples reach L on the branch.
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard delivery(sl->delivery_mu);
    return sl->delivery.observation(branch) != nullptr;
  }));
  std::vector<SensingRegistration> seen = at_p1->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].interval, WideDuration::from_secs(1));
  EXPECT_EQ(seen[0].provider, p1->node_id());
  EXPECT_EQ(provider_holds(*p1, branch, l->node_id())->interval, WideDuration::from_secs(1));
  EXPECT_TRUE(at_p2->seen().empty());

  const SensingInterest pinned = register_with_leader(c1, SensingSelector::of_node(p2->node_id()),
                                                      WideDuration::from_secs(2));
  const SensingKey to_p2{"rtt", pinned.digest(), p2->node_id()};
  ASSERT_TRUE(testing::eventually([&] { return provider_holds(*p2, to_p2, l->node_id()).has_value(); }));
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard delivery(sl->delivery_mu);
    return sl->delivery.observation(to_p2) != nullptr;
  }));
  seen = at_p2->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].interval, WideDuration::from_secs(2));
  EXPECT_EQ(at_p1->seen().size(), 1u);
  {
    std::lock_guard leader(sl->leader_mu);
    EXPECT_EQ(sl->leader->interests.size(), 2u);
  }
}

// C1 (500 ms) and C2 (2 s) share the Any branch on P1, which carries C1's
// interval. C1 leaves: the branch takes C2's interval at once. C2 leaves
// too: the branch is given up and P1 forgets L.
TEST_F(SensingLeaderNodes, AConsumerLeavingLeavesTheSurvivorsIntervalAndTheLastReleasesTheBranch) {
  const SensingInterest any = register_with_leader(c1, SensingSelector::any(), WideDuration::from_millis(500));
  const SensingKey branch{"rtt", any.digest(), p1->node_id()};
  ASSERT_TRUE(testing::eventually([&] { return provider_holds(*p1, branch, l->node_id()).has_value(); }));
  (void)register_with_leader(c2, SensingSelector::any(), WideDuration::from_secs(2));
  ASSERT_TRUE(testing::eventually([&] { return leader_holds(branch, c2).has_value(); }));
  EXPECT_EQ(provider_holds(*p1, branch, l->node_id())->interval, WideDuration::from_millis(500));

  auto leave = [&](const std::shared_ptr<ZoriNode>& consumer) {
    auto release = SensingFrame::release_of(any.digest(), std::nullopt).encode();
    ASSERT_TRUE(release.ok());
    consumer->sensing()->port().send(l->node_id(), kSensingRegistrationStream, subprotocol::kSensingRegistration,
                                     *release);
  };
  leave(c1);
  ASSERT_TRUE(testing::eventually([&] {
    auto held = provider_holds(*p1, branch, l->node_id());
    return held && held->interval == WideDuration::from_secs(2);
  }));
  EXPECT_FALSE(leader_holds(branch, c1).has_value());
  EXPECT_TRUE(leader_holds(branch, c2).has_value());
  std::vector<SensingRegistration> seen = at_p1->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].interval, WideDuration::from_secs(2));

  leave(c2);
  EXPECT_TRUE(testing::eventually([&] { return !provider_holds(*p1, branch, l->node_id()).has_value(); }));
  {
    std::lock_guard leader(sl->leader_mu);
    EXPECT_TRUE(sl->leader->interests.empty());
  }
  {
    std::lock_guard table(sl->table_mu);
    EXPECT_FALSE(sl->table.find_holder(branch, HolderId{HolderKind::Leader, 0}).has_value());
  }
  EXPECT_EQ(sl->stats.leader_releases.load(), 2u);
  EXPECT_EQ(at_p1->seen().size(), 2u);
}

// P1 announces three times, 10 ms apart on L's clock: the first runs a
// re-resolution at once, the second schedules one for the end of the
// window, the third adds nothing.
TEST_F(SensingLeaderNodes, ThreeAnnouncementsTenMillisecondsApartRunOnceNowAndOnceLater) {
  const SensingInterest any = register_with_leader(c1, SensingSelector::any(), WideDuration::from_secs(1));
  const SensingKey branch{"rtt", any.digest(), p1->node_id()};
  ASSERT_TRUE(testing::eventually([&] { return provider_holds(*p1, branch, l->node_id()).has_value(); }));
  const std::atomic<uint64_t>& accepted = l->announcements()->ingest_counters->accepted;
  const uint64_t runs = sl->stats.reresolutions.load();
  const uint64_t before = accepted.load();
  // The count rises before L's pacing has seen the announcement; L drops
  // P1's mark only after that decision, so the clock moves no sooner.
  PeerMarks& marks = *l->egress()->peer_marks;
  for (int i = 1; i <= 3; ++i) {
    if (i > 1) manual_clock.advance(std::chrono::milliseconds(10));
    marks.insert(p1->node_id(), PeerMark{7, manual_clock.now()});
    ASSERT_TRUE(announce(*p1, {"rtt"}));
    ASSERT_TRUE(testing::eventually(
        [&] { return accepted.load() >= before + i && !marks.contains(p1->node_id()); }));
    if (i == 1) {
      ASSERT_TRUE(testing::eventually([&] { return sl->stats.reresolutions.load() == runs + 1; }));
    }
  }
  EXPECT_EQ(accepted.load(), before + 3) << "nothing else reached L's ingest";
  EXPECT_EQ(sl->stats.reresolutions.load(), runs + 1);
  manual_clock.advance(std::chrono::milliseconds(79));
  EXPECT_EQ(sl->stats.reresolutions.load(), runs + 1);
  manual_clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(testing::eventually([&] { return sl->stats.reresolutions.load() == runs + 2; }));
  // Nothing more is pending, and the branch stayed where it was. Another
  // node's announcement meanwhile (their clocks are real) rightly asks for a
  // run of its own; a run with none is the fault.
  const uint64_t taken = accepted.load();
  manual_clock.advance(std::chrono::milliseconds(200));
  const bool more = testing::eventually([&] { return sl->stats.reresolutions.load() > runs + 2; },
                                        std::chrono::milliseconds(300));
  EXPECT_FALSE(more && accepted.load() == taken);
  std::lock_guard leader(sl->leader_mu);
  EXPECT_EQ(sl->leader->interests.begin()->second.primary, std::vector<NodeId>{p1->node_id()});
  EXPECT_EQ(at_p1->seen().size(), 1u);
}

}  // namespace
}  // namespace sensing_leader_test
}  // namespace zev
