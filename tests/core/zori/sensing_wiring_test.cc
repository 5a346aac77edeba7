// Sensing nodes on loopback: the state the node builds from its
// configuration, a provider and a consumer, a relay between them, and the
// loss hook.
#include "core/zori/sensing_wiring.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/announce/announcer.h"
#include "core/capabilities/capability_fold.h"
#include "core/capabilities/org_membership_cert.h"
#include "core/org/authority_directory.h"
#include "core/org/node_org_state.h"
#include "core/org/org_keypair.h"
#include "core/sensing/sensing_frame.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "sensing_org_support.h"
#include "zori_test_support.h"

namespace zev {
namespace {

using zori_test::build_node;
using zori_test::loopback_config;
using zori_test::make_runtime;
using zori_test::sensing_node_config;
using zori_test::start_node;

using zori_test::SevenMsSource;

// The intake stores a sample first and records the watcher's continuity under
// a second hold of the lock: the sample is taken in once both are there.
bool sample_taken_in(SensingState& s, const SensingKey& key) {
  std::lock_guard delivery(s.delivery_mu);
  return s.delivery.observation(key) != nullptr && s.delivery.local_continuity().get(key) != nullptr;
}

// Three nodes of one org: a provider whose identity is the owner root and
// two nodes that act for it.
struct SensingOrgWiring : zori_test::SensingOrgNodes {
  struct Trio {
    std::shared_ptr<ZoriNode> a, l, c;
    std::shared_ptr<SensingState> sa, sl, sc;
  };
  // Provider A (its identity the owner root, an "rtt" source of 7 ms),
  // leader L and consumer C in one org over real sessions, and A's sensing
  // capability in L's index.
  std::optional<Trio> leader_trio(uint8_t a_seed, uint8_t l_seed, uint8_t c_seed) {
    root = identity_of(a_seed);
    Trio t{add(a_seed, true), add(l_seed, false, WideDuration::from_secs(10)), add(c_seed, false), {}, {}, {}};
    if (!t.a || !t.l || !t.c) return std::nullopt;
    t.sa = t.a->sensing();
    t.sl = t.l->sensing();
    t.sc = t.c->sensing();
    if (!t.sa || !t.sl || !t.sc) return std::nullopt;
    t.sa->sources.register_source("rtt", std::make_shared<SevenMsSource>());
    if (!connect(*t.l, *t.a) || !connect(*t.c, *t.l) || !announce_all()) return std::nullopt;
    if (!testing::eventually([&] { return member_at(*t.l, t.c->node_id()) && member_at(*t.a, t.l->node_id()); })) {
      return std::nullopt;
    }
    pin_all();
    CapabilityPayload offer;
    offer.attributes.tags.push_back(std::make_shared<const std::string>("rtt"));
    offer.attributes.is_signed = true;
    offer.key_word = 9;
    offer.publisher = t.a->node_id();
    offer.generation = 1;
    offer.ttl_secs = 3600;
    if (!t.l->folds().capability->apply_payload(std::move(offer)).ok()) return std::nullopt;
    return t;
  }
};

TEST(SensingWiring, SettingsComeFromTheNodeConfiguration) {
  auto rt = make_runtime();
  ByteArray<32> root{};
  root.fill(0x5E);
  ZoriNodeConfig provider_config = sensing_node_config(root, true);
  provider_config.sensing_owner_root_switch = true;
  provider_config.sensing_leader_ttl_ceiling = WideDuration::from_secs(60);
  provider_config.sensing_leader_limits = {2, 1, 4, 32};
  auto provider = build_node(*rt, std::move(provider_config));
  auto plain = build_node(*rt, loopback_config());
  auto relay = build_node(*rt, sensing_node_config(root, false));
  ASSERT_TRUE(provider && plain && relay);

  const std::shared_ptr<SensingState>& s = provider->sensing();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->settings().owner_root, root);
  EXPECT_EQ(provider->org().sensing_owner_root, root);
  EXPECT_TRUE(s->settings().owner_root_switch);
  EXPECT_EQ(s->settings().soft_state_ttl, WideDuration::from_secs(30));
  EXPECT_EQ(s->settings().continuity_multiplier, 3u);
  EXPECT_EQ(s->settings().max_interests_per_peer, 512u);
  ASSERT_TRUE(s->is_provider());
  EXPECT_EQ(s->streams->origin(), provider->node_id());
  EXPECT_EQ(s->streams->floor(), WideDuration::from_millis(50));
  EXPECT_GT(s->streams->incarnation(), 0u);
  ASSERT_TRUE(s->leader.has_value());
  EXPECT_EQ(s->leader->limits, (LeaderLimits{2, 1, 4, 32}));
  EXPECT_EQ(s->settings().leader_ttl_ceiling, WideDuration::from_secs(60));

  // Not a provider, no ceiling: no origin streams, no leader state, the
  // switch at its default.
  ASSERT_TRUE(relay->sensing());
  EXPECT_FALSE(relay->sensing()->is_provider());
  EXPECT_FALSE(relay->sensing()->streams.has_value());
  EXPECT_FALSE(relay->sensing()->leader.has_value());
  EXPECT_FALSE(relay->sensing()->settings().owner_root_switch);
  EXPECT_NE(provider->dispatch_context().arms->get(*subprotocol_info(subprotocol::kSensingAttestation).arm_slot),
            nullptr);

  // The switch off: no state, no arms; the owner root is still the node's own.
  EXPECT_EQ(plain->sensing(), nullptr);
  EXPECT_EQ(plain->org().sensing_owner_root, plain->keypair()->entity_id().bytes);
  EXPECT_EQ(plain->dispatch_context().arms->get(*subprotocol_info(subprotocol::kSensingRegistration).arm_slot),
            nullptr);
  zori_test::shutdown_node(*rt, provider);
  zori_test::shutdown_node(*rt, plain);
  zori_test::shutdown_node(*rt, relay);
}

// C registers with provider A directly (A's owner root is C's identity);
// A's delivery task samples and C's watcher sees the signed observations;
// C's release ends A's stream.
TEST(SensingWiring, ProviderSamplesReachAConsumerOnLoopback) {
  auto rt = make_runtime();
  zori_test::RttProviderAndConsumer nodes = zori_test::start_rtt_provider_and_consumer(*rt);
  ASSERT_TRUE(nodes.a && nodes.c);
  std::shared_ptr<ZoriNode> a = nodes.a, c = nodes.c;
  const SensingInterest& interest = nodes.interest;
  auto sa = a->sensing();
  auto sc = c->sensing();
  const SensingKey key{"rtt", interest.digest(), a->node_id()};
  const HolderId watcher = HolderId::local(HolderKind::LocalWatcher, 1);
  const Instant now = c->clock().now();
  {
    std::lock_guard table(sc->table_mu);
    ASSERT_TRUE(sc->table.upsert_holder(key, watcher, WideDuration::from_secs(1), WideDuration::from_secs(30),
                                        interest.audience, now).ok());
    std::lock_guard delivery(sc->delivery_mu);
    sc->delivery.ensure_holder_record(key, watcher, now);
  }
  auto registration = SensingFrame::provider_registration(interest, a->node_id(), WideDuration::from_secs(1),
                                                          WideDuration::from_secs(30)).encode();
  ASSERT_TRUE(registration.ok());
  sc->port().send(a->node_id(), kSensingRegistrationStream, subprotocol::kSensingRegistration, *registration);

  // The first emission follows the admission at once; no time has to pass.
  ASSERT_TRUE(testing::eventually([&] { return sample_taken_in(*sc, key); }));
  {
    std::lock_guard delivery(sc->delivery_mu);
    EXPECT_EQ(sc->delivery.observation(key)->cadence, WideDuration::from_millis(7));
    EXPECT_EQ(sc->delivery.local_continuity().get(key)->state, ContinuityState::Live);
  }
  EXPECT_TRUE(testing::eventually([&] { return sc->change_count() > 0; }));
  EXPECT_EQ(sc->stats.frames_dropped.load(), 0u);

  auto release = SensingFrame::release_of(key.interest_digest, a->node_id()).encode();
  ASSERT_TRUE(release.ok());
  sc->port().send(a->node_id(), kSensingRegistrationStream, subprotocol::kSensingRegistration, *release);
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard streams(sa->streams_mu);
    return sa->streams->live_count() == 0;
  }));
  zori_test::shutdown_node(*rt, a);
  zori_test::shutdown_node(*rt, c);
}

// Provider A, relay B, consumer C in a line over real sessions. A's identity
// is the owner root everywhere; B and C act for it through the owner-root
// switch, believed because each announces an owner certificate of the one
// org all three adopted. C's watcher and its registration with B (addressed
// to A) are written by the test in place of a lease.
TEST_F(SensingOrgWiring, SamplesReachTheConsumerThroughARelay) {
  root = identity_of(0xA5);
  auto a = add(0xA5, true);
  auto b = add(0xB6, false);
  auto c = add(0xC7, false);
  ASSERT_TRUE(a && b && c);
  auto sa = a->sensing(), sb = b->sensing(), sc = c->sensing();
  ASSERT_TRUE(sa && sb && sc);
  sa->sources.register_source("rtt", std::make_shared<SevenMsSource>());

  ASSERT_TRUE(connect(*b, *a) && connect(*c, *b));
  ASSERT_TRUE(announce_all());
  // Each hop's registrant is a member in the hop's fold.
  ASSERT_TRUE(testing::eventually([&] { return member_at(*a, b->node_id()) && member_at(*b, c->node_id()); }));
  // Every node knows every identity; C checks A's signature though it only
  // ever hears B.
  pin_all();

  SensingInterest interest;
  interest.capability = "rtt";
  interest.selector = SensingSelector::of_node(a->node_id());
  interest.audience = root;
  const SensingKey key{"rtt", interest.digest(), a->node_id()};
  const HolderId watcher = HolderId::local(HolderKind::LocalWatcher, 1);
  {
    const Instant now = c->clock().now();
    std::lock_guard table(sc->table_mu);
    ASSERT_TRUE(sc->table.upsert_holder(key, watcher, WideDuration::from_secs(1), WideDuration::from_secs(30), root,
                                        now).ok());
    std::lock_guard delivery(sc->delivery_mu);
    sc->delivery.ensure_holder_record(key, watcher, now);
  }
  auto registration = SensingFrame::provider_registration(interest, a->node_id(), WideDuration::from_secs(1),
                                                          WideDuration::from_secs(30)).encode();
  ASSERT_TRUE(registration.ok());
  sc->port().send(b->node_id(), kSensingRegistrationStream, subprotocol::kSensingRegistration, *registration);

  auto observed_at_c = [&]() -> std::optional<SensingAttestation> {
    std::lock_guard delivery(sc->delivery_mu);
    const SensingAttestation* o = sc->delivery.observation(key);
    if (o == nullptr) return std::nullopt;
    return *o;
  };
  ASSERT_TRUE(testing::eventually([&] { return sample_taken_in(*sc, key); }));
  const SensingAttestation seen = *observed_at_c();
  // A's signature, passed on by B unchanged.
  EXPECT_EQ(seen.origin, a->node_id());
  EXPECT_EQ(seen.cadence, WideDuration::from_millis(7));
  {
    std::lock_guard streams(sa->streams_mu);
    EXPECT_EQ(seen.incarnation, sa->streams->incarnation());
  }
  {
    std::lock_guard delivery(sc->delivery_mu);
    ASSERT_NE(sc->delivery.local_continuity().get(key), nullptr);
    EXPECT_EQ(sc->delivery.local_continuity().get(key)->state, ContinuityState::Live);
  }
  EXPECT_GE(sb->stats.forwarded_observations.load(), 1u);
  // B and A each believed one claim of the owner root, and refused none.
  for (const auto& s : {sa, sb}) {
    EXPECT_GE(s->stats.owner_root_claims.load(), 1u);
    EXPECT_EQ(s->stats.owner_root_claims_refused.load(), 0u);
    EXPECT_EQ(s->stats.frames_dropped.load(), 0u);
  }
  {
    std::lock_guard table(sb->table_mu);
    EXPECT_TRUE(sb->table.find_holder(key, HolderId::peer(c->node_id())).has_value());
  }

  // C's release settles B's row, B releases A, and A's stream ends.
  auto release = SensingFrame::release_of(key.interest_digest, a->node_id()).encode();
  ASSERT_TRUE(release.ok());
  sc->port().send(b->node_id(), kSensingRegistrationStream, subprotocol::kSensingRegistration, *release);
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard streams(sa->streams_mu);
    return sa->streams->live_count() == 0;
  }));
  {
    std::lock_guard table(sb->table_mu);
    EXPECT_EQ(sb->table.row_count(), 0u);
  }
}

// Provider A (its identity the owner root), leader L and consumer C over real
// sessions, all three in one org so L believes C's claim of the owner root.
// C's form-0 registration reaches L, L resolves A from its capability fold
// and registers the branch with A, whose samples reach L. A's next
// announcement re-resolves L's coalesced capability off the receive path.
TEST_F(SensingOrgWiring, ALeaderCoalescesAConsumerOntoTheProviderItResolves) {
  auto trio = leader_trio(0xA8, 0x1B, 0xC9);
  ASSERT_TRUE(trio);
  auto& [a, l, c, sa, sl, sc] = *trio;

  SensingInterest interest;
  interest.capability = "rtt";
  interest.selector = SensingSelector::any();
  interest.audience = root;
  const SensingKey branch{"rtt", interest.digest(), a->node_id()};
  SensingFrame form0 = SensingFrame::provider_registration(interest, 0, WideDuration::from_secs(1),
                                                           WideDuration::from_secs(30));
  form0.form = SensingFrame::Form::CapabilityRegistration;
  form0.registration.consumer = c->node_id();
  auto bytes = form0.encode();
  ASSERT_TRUE(bytes.ok());
  sc->port().send(l->node_id(), kSensingRegistrationStream, subprotocol::kSensingRegistration, *bytes);

  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard delivery(sl->delivery_mu);
    return sl->delivery.observation(branch) != nullptr;
  }));
  EXPECT_EQ(sl->stats.leader_created.load(), 1u);
  {
    std::lock_guard table(sa->table_mu);
    EXPECT_TRUE(sa->table.find_holder(branch, HolderId::peer(l->node_id())).has_value());
  }
  {
    std::lock_guard leader(sl->leader_mu);
    EXPECT_TRUE(sl->leader->table.find_holder(branch, HolderId::peer(c->node_id())).has_value());
  }

  // A's next announcement reaches L's ingest: a re-resolution runs, and
  // changes nothing.
  const uint64_t runs = sl->stats.reresolutions.load();
  Announcer* announcer = &a->announcer();
  a->announcer().note_capability_change();
  auto announced = rt->block_on([announcer]() { return announcer->announce_with_default_ttl(); });
  ASSERT_TRUE(announced.ok() && announced->ok());
  EXPECT_TRUE(testing::eventually([&] { return sl->stats.reresolutions.load() > runs; }));
  {
    std::lock_guard leader(sl->leader_mu);
    ASSERT_EQ(sl->leader->interests.size(), 1u);
    EXPECT_EQ(sl->leader->interests.begin()->second.primary, std::vector<NodeId>{a->node_id()});
  }
}

// After the join the leader keeps handing the provider's samples to its
// consumer; the consumer's release gives the branch up at the provider.
TEST_F(SensingOrgWiring, ALeaderHandsItsConsumerEverySampleUntilTheConsumerReleases) {
  auto trio = leader_trio(0xA7, 0x1C, 0xCA);
  ASSERT_TRUE(trio);
  auto& [a, l, c, sa, sl, sc] = *trio;

  // The consumer sends form 0 every 200 ms; what reaches it is kept under a
  // watch signed by the provider.
  SensingInterest interest;
  interest.capability = "rtt";
  interest.selector = SensingSelector::any();
  interest.audience = root;
  const SensingKey branch{"rtt", interest.digest(), a->node_id()};
  sc->watches.put({"rtt", interest.digest()},
                  Watch{a->keypair()->entity_id(), WideDuration::from_millis(200), c->clock().now() + std::chrono::hours(1)});
  SensingFrame form0 = SensingFrame::provider_registration(interest, 0, WideDuration::from_millis(200),
                                                           WideDuration::from_secs(30));
  form0.form = SensingFrame::Form::CapabilityRegistration;
  form0.registration.consumer = c->node_id();
  auto bytes = form0.encode();
  ASSERT_TRUE(bytes.ok());
  sc->port().send(l->node_id(), kSensingRegistrationStream, subprotocol::kSensingRegistration, *bytes);
  auto seq_at_c = [&]() -> std::optional<uint64_t> {
    std::lock_guard delivery(sc->delivery_mu);
    const SensingAttestation* got = sc->delivery.observation(branch);
    return got == nullptr ? std::nullopt : std::optional<uint64_t>(got->seq);
  };
  // Several samples after the join, each as the provider signed it (one
  // a consumer was not due for waits for the heartbeat, so some are
  // skipped).
  std::set<uint64_t> seen;
  ASSERT_TRUE(testing::eventually([&] {
    if (auto seq = seq_at_c()) seen.insert(*seq);
    return seen.size() >= 3;
  }));
  EXPECT_TRUE(testing::eventually([&] { return sl->stats.leader_deliveries.load() >= 3; }));

  // The consumer's release: the leader gives the branch up and the provider
  // forgets the leader.
  auto release = SensingFrame::release_of(interest.digest(), std::nullopt).encode();
  ASSERT_TRUE(release.ok());
  sc->port().send(l->node_id(), kSensingRegistrationStream, subprotocol::kSensingRegistration, *release);
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard table(sa->table_mu);
    return !sa->table.find_holder(branch, HolderId::peer(l->node_id())).has_value();
  }));
  EXPECT_EQ(sl->stats.leader_releases.load(), 1u);
  {
    std::lock_guard leader(sl->leader_mu);
    EXPECT_TRUE(sl->leader->interests.empty());
  }
}

// The egress loss hook: a withdrawn route only marks the providers it cut
// off; a peer the detector declares dead also loses its holderships.
TEST(SensingWiring, LossHookTellsAFailedPeerFromAWithdrawnRoute) {
  auto rt = make_runtime();
  ManualClock clock(Instant{} + std::chrono::hours(1), WallTime{} + std::chrono::hours(480'000));
  NodeEnvironment env;
  env.clock = &clock;
  auto b = build_node(*rt, sensing_node_config(std::nullopt, false), env);
  ASSERT_TRUE(b);
  auto s = b->sensing();
  ASSERT_TRUE(s);
  const NodeId registrant = 0x1111, provider = 0x2222;
  SensingKey held{"rtt", {}, provider};
  held.interest_digest.bytes.fill(0x21);
  SensingKey watched{"temp", {}, provider};
  watched.interest_digest.bytes.fill(0x22);
  SensingAttestation live;
  live.origin = provider;
  live.floor = WideDuration::from_secs(1);
  {
    std::lock_guard table(s->table_mu);
    ASSERT_TRUE(s->table.upsert_holder(held, HolderId::peer(registrant), WideDuration::from_secs(1),
                                       WideDuration::from_secs(300), {}, clock.now()).ok());
    std::lock_guard delivery(s->delivery_mu);
    s->delivery.local_continuity().record(watched, live, true, WideDuration::from_secs(1), 3, clock.now());
  }

  b->egress()->hooks.sensing_loss(provider, std::nullopt);
  {
    std::lock_guard table(s->table_mu);
    EXPECT_TRUE(s->table.find_holder(held, HolderId::peer(registrant)).has_value());
    std::lock_guard delivery(s->delivery_mu);
    EXPECT_EQ(s->delivery.local_continuity().get(watched)->state, ContinuityState::Broken);
    EXPECT_EQ(s->delivery.local_continuity().get(watched)->reset_reason, 0);
  }

  // Three silent session timeouts: the registrant is dead and its rows go.
  b->egress()->detector->record_heartbeat(registrant, PeerAddr::udp(SocketAddr::v4_loopback(40000)), 0);
  clock.advance(std::chrono::seconds(91));
  b->egress()->detector->scan();
  {
    std::lock_guard table(s->table_mu);
    EXPECT_EQ(s->table.row_count(), 0u);
  }
}

}  // namespace
}  // namespace zev
