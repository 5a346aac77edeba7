// Subnet admission between live nodes on loopback: the 0x0A02 arm starts
// the verifier, the client legs travel both ways, floors drop admissions,
// and a failed peer leaves nothing behind.
#include "core/zori/inbound/subnet_admission_arm.h"

#include <gtest/gtest.h>

#include "core/subnet/admission_client.h"
#include "core/subnet/floor_acceptance.h"
#include "core/zori/inbound/auth_failure_window.h"
#include "core/zori/inbound/protected_forward.h"
#include "core/zori/route_table.h"
#include "core/zori/session_tables.h"
#include "core/zori/subnet_host.h"
#include "wire/route_hop.h"
#include "wire/session.h"
#include "live_node_support.h"
#include "platform/log_capture.h"
#include "core/subnet/subnet_support.h"

namespace zev::inbound_test {
namespace subnet_admission_arm_test {
namespace {

constexpr uint64_t kTtl = 3600;

SubnetId sid(uint8_t a, uint8_t b = 0, uint8_t c = 0) {
  return SubnetId{(uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8)};
}

uint64_t now_secs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

struct SubnetMesh : LiveMeshTest {
  EntityKeypair authority = EntityKeypair::from_secret(ByteArray<32>{1});
  EntityKeypair issuer = EntityKeypair::from_secret(ByteArray<32>{2});

  SubnetAuthorityConfig config() const { return testing::rooted_authority(authority); }
  LiveNode& add(bool verifier) {
    return add_node([&](ZoriNodeConfig& c) {
      if (verifier) c.subnet_authorities = {config()};
    });
  }
  SubnetCredentialSet direct(const LiveNode& subject, uint32_t generation = 9) {
    auto g = SubnetGrant::issue(authority, authority.entity_id(), sid(3, 7), 0,
                                subject.node->keypair()->entity_id(), 3, generation,
                                now_secs() - 60, kTtl);
    return SubnetCredentialSet{*g};
  }
  SubnetCredentialSet delegated(const LiveNode& subject) {
    auto ig = SubnetIssuerGrant::issue(authority, authority.entity_id(), sid(3), 0,
                                       issuer.entity_id(), 7, 1, now_secs() - 600, 86400);
    SubnetNodeIssuer node_issuer{issuer.clone(), *ig, 600, 4};
    return *issue_delegated_leaf(node_issuer, authority.entity_id(), sid(3, 7, 2), 0, 1,
                                 subject.node->keypair()->entity_id(), now_secs());
  }
  Status<SubnetAdmissionError> admit(LiveNode& subject, LiveNode& verifier,
                                     SubnetCredentialSet set, SubnetId at, uint8_t rights = 1) {
    return rt
        ->block_on([&]() -> asio::awaitable<Status<SubnetAdmissionError>> {
          co_return co_await request_subnet_admission(
              std::chrono::seconds(20), *subject.node->subnet_host(),
              subject.node->subnet_state()->replies, *subject.node->keypair(), std::move(set),
              verifier.id(), authority.entity_id(), at, rights);
        })
        .value();
  }
};

TEST_F(SubnetMesh, VerifierAdmitsDirectAndDelegatedSubjectsOverLoopback) {
  LiveNode& v = add(true);
  LiveNode& s1 = add(false);
  LiveNode& s2 = add(false);
  connect(s1, v);
  connect(s2, v);

  auto r1 = admit(s1, v, direct(s1), sid(3, 7, 1));
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  auto r2 = admit(s2, v, delegated(s2), sid(3, 7, 2));
  ASSERT_TRUE(r2.ok()) << r2.error().message();

  auto& state = *v.node->subnet_state();
  auto rec = state.admissions->get(s1.id());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->subject, s1.node->keypair()->entity_id());
  EXPECT_EQ(rec->session, v.node->sessions().session_of(s1.id())->session_id());
  EXPECT_EQ(state.admissions->get(s2.id())->generation, 4u);
  EXPECT_EQ(v.node->sessions().identity_pins->pinned_entities.get(s1.id()),
            s1.node->keypair()->entity_id());
  EXPECT_EQ(s1.node->subnet_state()->replies.size(), 0u);

  // Out of scope and asked of a node that trusts nobody.
  auto outside = admit(s1, v, direct(s1), sid(3, 8));
  EXPECT_EQ(outside.error().message(), "subnet admission refused: subnet:scope_not_ancestor");
  connect(s1, s2);
  EXPECT_EQ(admit(s1, s2, direct(s1), sid(3, 7)).error().message(),
            "subnet admission refused: subnet:unknown_authority");

  // A revocation floor from the control channel drops both; a failed peer's
  // tables go with it.
  ASSERT_TRUE(admit(s1, v, direct(s1, 20), sid(3, 7, 1)).ok());
  auto floor = SubnetControlFact{*sign_revocation_floor_fact(authority, authority.entity_id(),
                                                             sid(3), 0, 10, 1, now_secs())}
                   .encode();
  ASSERT_TRUE(*apply_subnet_control_fact(state, s1.id(), floor, now_secs()));
  EXPECT_EQ(state.admissions->size(), 0u);
  EXPECT_EQ(admit(s1, v, direct(s1, 9), sid(3, 7, 1)).error().message(),
            "subnet admission refused: subnet:revoked");
  ASSERT_TRUE(admit(s1, v, direct(s1, 20), sid(3, 7, 1)).ok());
  state.peer_subnets.insert(s1.id(), sid(3, 7, 1));
  v.node->egress()->hooks.forget_peer_records(s1.id());
  EXPECT_FALSE(state.admissions->contains(s1.id()));
  EXPECT_FALSE(state.admitted_sessions.contains(s1.id()));
  EXPECT_FALSE(state.peer_subnets.contains(s1.id()));
}

TEST_F(SubnetMesh, ReleaseAndUndecodableLegs) {
  LiveNode& v = add(true);
  LiveNode& s = add(false);
  connect(s, v);
  ASSERT_TRUE(admit(s, v, direct(s), sid(3, 7)).ok());
  auto release = [&] {
    return rt
        ->block_on([&]() -> asio::awaitable<Result<bool, SubnetAdmissionError>> {
          co_return co_await release_subnet_admission(std::chrono::seconds(3), *s.node->subnet_host(),
                                                      s.node->subnet_state()->replies,
                                                      authority.entity_id(), sid(3, 7), v.id());
        })
        .value();
  };
  EXPECT_TRUE(*release());
  EXPECT_FALSE(*release());

  LogCapture logs;
  ASSERT_TRUE(send_frame(*rt, s, v.id(), subprotocol::kSubnetAdmission, {Bytes(10, 1)}).ok());
  ASSERT_TRUE(eventually([&] { return logs.count("subnet admission: undecodable leg") == 1; }));
}

// Seals one route-hop envelope for `from`'s session with `via`, addressed
// to `dest`, and sends it to `via`'s socket.
void send_envelope(LiveNode& from, const LiveNode& via, NodeId dest) {
  auto session = from.node->sessions().session_of(via.id());
  ASSERT_TRUE(session);
  const Bytes inner(64, 0x44);
  Bytes out(kRouteHopOverhead + inner.size());
  auto n = RouteHopEnvelope::wrap_into(session->route_hop(),
                                       RoutingHeader::originate(from.id(), dest, 8), inner, out);
  ASSERT_TRUE(n);
  ASSERT_TRUE(from.egress_node->transport.try_send_to_peer(out, via.addr()).ok());
}

// A protected B carries A's envelopes to C while both are admitted under
// B's installed context; a new install of the context, A's release and a
// revocation floor each stop it until A is admitted again.
TEST_F(SubnetMesh, ProtectedNodeForwardsOnlyBetweenCurrentAdmissions) {
  LiveNode& a = add(false);
  LiveNode& b = add(true);
  LiveNode& c = add(false);
  connect(a, b);
  connect(c, b);
  ProtectedForwarding& pf = *b.dispatch.protected_forwarding;
  RouteHopContext ctx;
  ctx.authority_key = authority.entity_id().bytes;
  ctx.context_id.fill(1);
  ctx.authority_epoch = pf.authority_epoch.load();
  ctx.expiry_secs = now_secs() + kTtl;
  ctx.rights = {{sid(3, 7), subnet_right::kRoute}};
  ctx.export_boundaries = ExportBoundaries{ctx.authority_key, ctx.authority_epoch, {}};
  ASSERT_EQ(pf.install_context(ctx), 1u);
  // B's route to C names C as its next hop, as a learned route does.
  auto& routes = *b.node->sessions().routes;
  routes.offer_route_candidate(c.id(), *routes.get(c.id()), c.id(), 1);

  auto admit_both = [&](uint32_t generation) {
    ASSERT_TRUE(admit(a, b, direct(a, generation), sid(3, 7, 1)).ok());
    ASSERT_TRUE(admit(c, b, direct(c, generation), sid(3, 7, 2)).ok());
  };
  auto forwarded = [&] { return pf.counters.forwarded_hops.load(); };
  // Sends one envelope that must stop at B, then readmits and sends one that
  // must pass: the count rises by exactly one.
  auto stopped_then_resumed = [&](uint32_t generation) {
    const uint64_t before = forwarded();
    send_envelope(a, b, c.id());
    // The admission legs reach B's socket after the envelope did.
    admit_both(generation);
    EXPECT_EQ(forwarded(), before);
    send_envelope(a, b, c.id());
    ASSERT_TRUE(eventually([&] { return forwarded() >= before + 1; }));
    EXPECT_EQ(forwarded(), before + 1);
  };

  // Not yet admitted: nothing passes.
  stopped_then_resumed(9);
  EXPECT_EQ(pf.admission_for(a.id(), *b.node->subnet_host()->peer_session(a.id()))->context_generation,
            1u);

  // A new install: the admissions made under the old one no longer count.
  ASSERT_EQ(pf.install_context(ctx), 2u);
  stopped_then_resumed(9);
  EXPECT_EQ(pf.counters.denied_for(ProtectedForwardDenial::ContextNotCurrent), 1u);

  // A withdraws its admission over 0x0A02.
  auto released = rt->block_on([&]() -> asio::awaitable<Result<bool, SubnetAdmissionError>> {
                      co_return co_await release_subnet_admission(
                          std::chrono::seconds(3), *a.node->subnet_host(),
                          a.node->subnet_state()->replies, authority.entity_id(), sid(3, 7, 1),
                          b.id());
                    }).value();
  ASSERT_TRUE(released.ok() && *released);
  stopped_then_resumed(9);

  // A revocation floor moves the authority's epoch and drops both.
  auto floor = SubnetControlFact{*sign_revocation_floor_fact(authority, authority.entity_id(),
                                                             sid(3), 0, 10, 1, now_secs())}
                   .encode();
  ASSERT_TRUE(*apply_subnet_control_fact(*b.node->subnet_state(), a.id(), floor, now_secs()));
  EXPECT_EQ(b.node->subnet_state()->admissions->size(), 0u);
  stopped_then_resumed(20);
  // The later stops found no admission at all: nothing more was denied.
  EXPECT_EQ(pf.counters.denied_for(ProtectedForwardDenial::ContextNotCurrent), 1u);
}

// A few real peers flood the verifier with challenge requests: what finds
// no permit is dropped, each peer's challenges stay bounded, every permit
// comes back and an honest subject is still admitted. A peer whose
// presentations keep failing is locked out and no longer heard.
TEST_F(SubnetMesh, LoopbackFloodMeetsThePermitsAndThePerPeerGate) {
  LiveNode& v = add(true);
  LiveNode& honest = add(false);
  std::vector<LiveNode*> flooders;
  for (int i = 0; i < 3; ++i) flooders.push_back(&add(false));
  connect(honest, v);
  for (LiveNode* f : flooders) connect(*f, v);
  auto& state = *v.node->subnet_state();

  std::vector<Bytes> asks;
  for (uint64_t id = 1; id <= 300; ++id) {
    asks.push_back(SubnetAdmissionLeg{SubnetAdmissionLeg::ChallengeRequest{id}}.encode());
  }
  for (LiveNode* f : flooders) {
    ASSERT_TRUE(send_frame(*rt, *f, v.id(), subprotocol::kSubnetAdmission, asks).ok());
  }
  ASSERT_TRUE(admit(honest, v, direct(honest), sid(3, 7)).ok());
  ASSERT_TRUE(eventually([&] { return state.admission_permits.available() == kSubnetAdmissionPermits; }));
  for (LiveNode* f : flooders) EXPECT_LE(state.challenges.challenges_of(f->id()), kChallengesPerPeer);
  EXPECT_LE(state.challenges.peers(), flooders.size() + 1);

  // Presenting another subject's credentials is refused and counted; at the
  // node's strike limit the peer is locked out.
  LiveNode& liar = *flooders[0];
  const uint16_t limit = v.node->config().strike_limit;
  for (uint16_t i = 0; i < limit; ++i) {
    EXPECT_EQ(admit(liar, v, direct(honest), sid(3, 7)).error().message(),
              "subnet admission refused: subnet:wrong_subject");
  }
  EXPECT_TRUE(v.node->auth_failures()->locked_out(liar.id()));
  const size_t before = state.challenges.challenges_of(liar.id());
  ASSERT_TRUE(send_frame(*rt, liar, v.id(), subprotocol::kSubnetAdmission, {asks[0]}).ok());
  // The honest admission's legs reach the verifier after the liar's request.
  ASSERT_TRUE(admit(honest, v, direct(honest), sid(3, 7)).ok());
  EXPECT_EQ(state.challenges.challenges_of(liar.id()), before);
}

std::atomic<uint64_t> g_flood_replies{0};

asio::awaitable<void> count_reply(NodeId, Bytes) {
  g_flood_replies.fetch_add(1);
  co_return;
}

class AnyPeerHost final : public SubnetVerifierHost {
 public:
  std::optional<SessionId> peer_session(NodeId peer) override { return peer; }
  Instant mono_now() override { return Instant{std::chrono::seconds(100)}; }
  uint64_t wall_now_secs() override { return now_secs(); }
  bool pin_admitted(NodeId, const EntityId&, SessionId) override { return true; }
};

class LockedOut final : public AuthFailureGate {
 public:
  bool locked_out(NodeId peer) override { return peer % 2 == 0; }
  void record_failure(NodeId) override {}
};

TEST(SubnetAdmissionFlood, PermitsGateAndBoundedTables) {
  auto rt = testing::make_runtime(2);
  SubnetAuthorityConfig c;
  c.authority = ByteArray<32>{9};
  c.roots = {ByteArray<32>{9}};
  c.grant_lifetime = 1;
  auto state = std::make_shared<SubnetNodeState>(std::vector<SubnetAuthorityConfig>{c}, 64);
  SubnetAdmissionArmTables tables;
  tables.state = state;
  tables.host = std::make_shared<AnyPeerHost>();
  tables.send_reply = count_reply;
  tables.runtime = rt.get();
  SubnetAdmissionArm arm(tables);

  // 5,000 peers at once: whatever finds no free permit is dropped unanswered.
  g_flood_replies = 0;
  const Bytes ask = SubnetAdmissionLeg{SubnetAdmissionLeg::ChallengeRequest{1}}.encode();
  for (NodeId peer = 1; peer <= 5000; ++peer) arm.on_event(peer, ask);
  ASSERT_TRUE(eventually([&] { return state->admission_permits.available() == 64; }));
  EXPECT_LE(g_flood_replies.load(), 5000u);
  EXPECT_GE(g_flood_replies.load(), 64u);
  // Concurrent tasks may each pass the count before inserting: the bound
  // holds within the number of permits.
  EXPECT_LE(state->challenges.peers(), kChallengePeers + 64);
  // A second wave finds the table full: refused, and the table stays bounded.
  for (NodeId peer = 10'001; peer <= 15'000; ++peer) {
    arm.on_event(peer, ask);
    if (peer % 50 == 0) {
      ASSERT_TRUE(eventually([&] { return state->admission_permits.available() == 64; }));
    }
  }
  ASSERT_TRUE(eventually([&] { return state->admission_permits.available() == 64; }));
  EXPECT_LE(state->challenges.peers(), kChallengePeers + 64);

  // The per-peer gate: a locked-out peer is not heard at all.
  tables.strikes = std::make_shared<LockedOut>();
  SubnetAdmissionArm gated(tables);
  g_flood_replies = 0;
  gated.on_event(2, ask);
  gated.on_event(3, ask);
  ASSERT_TRUE(eventually([&] { return g_flood_replies.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return state->admission_permits.available() == 64; }));
  rt->stop();
}

}  // namespace
}  // namespace subnet_admission_arm_test
}  // namespace zev::inbound_test
