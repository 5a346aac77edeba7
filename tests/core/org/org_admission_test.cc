/*
 * Drives the admission of org-protected calls from a signed request to an admitted call or a named
 * refusal. The fixture wires a node from an authority, a floor store, call counters, a session
 * registry, a failure budget and a replay cache; signed_call makes a valid call, a test alters it
 * or the node, and admit encodes the request and runs the check. An admitted call holds a
 * reservation until it is released. Later tests race admissions against revocation and session
 * replacement, then exhaust the failure budget.
 */
#include "core/org/org_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "core/org/org_call_proof.h"
#include "core/org/org_support.h"
#include "core/rpc/rpc_event.h"

namespace zev {
namespace {

using testing::kOrgNow;
constexpr uint64_t kNsPerSec = 1'000'000'000ull;
constexpr uint64_t kNowNs = kOrgNow * kNsPerSec;
// The one peer behind the default session of each call; the failure budget is charged under this
// id too.
constexpr NodeId kPeer = 0x77;

EntityKeypairHandle entity_key(uint8_t seed) {
  ByteArray<32> s;
  s.fill(seed);
  return make_keypair_handle(EntityKeypair::from_secret(s));
}

using testing::raise_floor;

// A provider of org P (seed 1) serving "echo"; callers of P and of a
// second org G (seed 2) that P granted INVOKE on "echo".
struct Admission : ::testing::Test {
  OrgKeypair provider_org = testing::org_key(1);
  OrgKeypair guest_org = testing::org_key(2);
  EntityKeypairHandle provider = entity_key(10);
  EntityKeypairHandle caller = entity_key(11);
  RevocationStore::Handle store = testing::memory_floor_store();
  NodeAuthorityHandle authority;
  std::shared_ptr<ProtectedCallRegistry> sessions = std::make_shared<ProtectedCallRegistry>();
  OrgAdmissionNode node;
  OrgProtection protection;
  ManualClock clock;
  // Not reset by SetUp, so call ids stay distinct over the cases of a table.
  uint64_t next_call = 1;

  // Also called by the refusal table to rebuild the node for each case. It wires in whatever store
  // and sessions hold at that moment, so those must be replaced before the call. The authority has
  // to be complete before rebind_authority hands it to the counters.
  void SetUp() override {
    auto a = std::make_shared<NodeAuthority>();
    a->store = store;
    a->config.owner_org = provider_org.org_id();
    a->config.owner_cert =
        *OrgMembershipCert::issue_at(provider_org, provider->entity_id(), 1, 86400, kOrgNow - 10);
    authority = a;
    node.counters = std::make_shared<ActiveCallCounters>(sessions);
    node.counters->rebind_authority(authority, store);
    // The flood test relies on two of these numbers: 64 failures before throttling, and 8 tries
    // back per whole second.
    node.failed_admissions = FailedAdmissionBudget::create({16, 64, 8}).value();
    node.replay = std::shared_ptr<AdmissionReplayCache>(AdmissionReplayCache::create({}).value());
    node.own_entity = provider->entity_id();
    // Reads the fixture's field on each call, so admission sees the authority the fixture holds at
    // that time. A case that needs no authority empties the function itself.
    node.installed_authority = [this] { return authority; };
    protection.mode = OrgProtection::Mode::OwnOrg;
  }

  // Builds what a caller needs to sign. The membership has generation 3, so a floor of 4 revokes
  // it. Certificates start 10 s before the test time and last 3600 s, far longer than the proof's
  // 30 s, which lets a test expire the proof alone.
  OrgCallIntent intent(const OrgKeypair& org, const EntityKeypairHandle& who) const {
    OrgCallIntent i;
    i.membership = *OrgMembershipCert::issue_at(org, who->entity_id(), 3, 3600, kOrgNow - 10);
    i.dispatcher_grant = *OrgDispatcherGrant::issue_at(org, who->entity_id(),
                                                       DispatcherScope::any(), 3600, kOrgNow - 10);
    i.acting_org = org.org_id();
    i.provider_org = provider_org.org_id();
    i.provider = provider->entity_id();
    i.capability = org_service_digest("echo");
    i.ttl_secs = 30;
    i.caller_key = who;
    return i;
  }
  // The same caller entity acting for the guest org. The capability grant is issued by the
  // provider's org to the guest org, for INVOKE on this one node.
  OrgCallIntent guest_intent() const {
    OrgCallIntent i = intent(guest_org, caller);
    i.capability_grant = OrgCapabilityGrant::issue_at(provider_org, guest_org.org_id(),
                                                      org_service_digest("echo"), kGrantInvoke,
                                                      GrantTarget::node(provider->entity_id()),
                                                      3600, kOrgNow - 10)
                             ->grant;
    return i;
  }

  static RpcRequest request() {
    RpcRequest r;
    r.service = "echo";
    r.body = SharedBytes::copy_of(Bytes(1024, 7));
    return r;
  }

  // What admit needs for one attempt, kept apart from signing so that a test can change a field
  // after the proof is made. The default binding is the same for all calls, so retiring that one
  // session affects them all.
  struct Call {
    RpcRequest request = Admission::request();
    uint64_t call_id = 0;
    EntityId caller;
    bool binding_holds = true;
    SessionIncarnation binding{kPeer, 5, std::nullopt};
    uint64_t now_ns = kNowNs;
  };
  // Signs at kNowNs with the intent's 30 s, so the proof expires at kNowNs + 30 s whatever now_ns
  // is set to later. The signer adds the proof to the request's headers.
  Call signed_call(const OrgCallIntent& i) {
    Call c;
    c.call_id = next_call++;
    c.caller = i.caller_key->entity_id();
    EXPECT_TRUE(sign_org_admission_proof_at(c.call_id, i, c.request, kNowNs).ok());
    return c;
  }
  // Encodes the request here and not at signing, so that edits to the body, flags or headers reach
  // admission. Time comes from two sources: now_ns is the wall time of the call, and the manual
  // clock is the steady one. A test that lets time pass for both must move both.
  Result<AdmittedOrgCall, OrgAdmissionDenial> admit(const Call& c) {
    OrgAdmissionInput in;
    auto event = build_rpc_request_event(c.caller.origin_hash(), c.call_id, ChannelHash{},
                                         c.request);
    EXPECT_TRUE(event.ok());
    in.payload = SharedBytes::copy_of(event.value());
    in.call_id = c.call_id;
    in.caller = c.caller;
    in.service = "echo";
    in.registration_id = 9;
    in.protection = &protection;
    in.clock = AdmissionClock{c.now_ns, clock.now()};
    in.binding = c.binding;
    in.binding_holds = c.binding_holds;
    return admit_org_request(node, in);
  }
  // Throttling is looked at first, because a throttled call is reported as such and not by its
  // refusal.
  static std::string outcome(const Result<AdmittedOrgCall, OrgAdmissionDenial>& r) {
    if (r.ok()) return "admitted";
    if (r.error().throttled) return "throttled";
    return std::string(message(r.error().refusal));
  }
};

TEST_F(Admission, AValidProofIsAdmittedAndHoldsItsAttachedReservation) {
  auto r = admit(signed_call(intent(provider_org, caller)));
  ASSERT_TRUE(r.ok()) << outcome(r);
  EXPECT_EQ(node.counters->state(r->key), ActiveCallState::OrgAttached);
  EXPECT_EQ(node.counters->org_count(provider_org.org_id()), 1u);
  EXPECT_EQ(r->facts->acting_org, provider_org.org_id());
  EXPECT_EQ(r->facts->generation, 3u);
  // With a capability grant the call has one more expiry to watch: 3 here, 4 for the cross-org
  // call below.
  EXPECT_EQ(r->facts->expiries_ns.size(), 3u);
  EXPECT_EQ(sessions->active_calls(), 1u);
  node.counters->release(r->key, r->ticket, false);
  EXPECT_EQ(sessions->active_calls(), 0u);
  // A cross-org call under a capability grant.
  protection.mode = OrgProtection::Mode::Granted;
  auto g = admit(signed_call(guest_intent()));
  EXPECT_TRUE(g.ok()) << outcome(g);
  EXPECT_EQ(g->facts->expiries_ns.size(), 4u);
}

TEST_F(Admission, EveryRefusalReleasesItsReservation) {
  using Edit = std::function<void(Admission&, Call&)>;
  // make signs the call, then edit changes the call or the node, so an edit to a signed part
  // leaves the old signature in place. reason is the byte the denial maps to: 2 where authority or
  // session is at fault, 1 for streaming, 0 for the other cases here.
  struct Case {
    const char* name;
    std::function<Call(Admission&)> make;
    Edit edit;
    const char* want;
    uint8_t reason;
  };
  auto own = [](Admission& t) { return t.signed_call(t.intent(t.provider_org, t.caller)); };
  auto guest = [](Admission& t) { return t.signed_call(t.guest_intent()); };
  auto none = [](Admission&, Call&) {};
  auto granted = [](Admission& t, Call&) { t.protection.mode = OrgProtection::Mode::Granted; };
  // Several rows also fix the order of checks. Two days on, the caller's certificates have expired
  // as well as the provider's, which lasts 86400 s, yet the provider's is the one reported. The
  // expired proof is tried at exactly kNowNs + 30 s, so a proof is already invalid at its expiry
  // instant. The revoked member has generation 3 under a floor of 4.
  const Case cases[] = {
      {"session replaced", own, [](Admission&, Call& c) { c.binding_holds = false; },
       "AuthorityChanged", 2},
      {"session retired", own, [](Admission& t, Call& c) { t.sessions->retire_previous(c.binding); },
       "AuthorityChanged", 2},
      {"no authority installed", own,
       [](Admission& t, Call&) { t.node.installed_authority = {}; }, "ProviderAuthorityUnavailable", 2},
      {"store poisoned", own, [](Admission& t, Call&) { t.store->mark_poisoned(); },
       "ProviderAuthorityUnavailable", 2},
      {"own certificate expired", own, [](Admission&, Call& c) { c.now_ns += 2 * 86400 * kNsPerSec; },
       "ProviderAuthorityUnavailable", 2},
      {"subnet-bound registration", own,
       [](Admission& t, Call&) { t.protection.subnet_binding = OrgProtection::SubnetBinding{}; },
       "ProviderAuthorityUnavailable", 2},
      {"not protected", own, [](Admission& t, Call&) { t.protection.mode = OrgProtection::Mode::None; },
       "NotOrgProtected", 0},
      {"no proof", own, [](Admission&, Call& c) { c.request.headers.clear(); }, "MissingHeader", 0},
      {"two proofs", own,
       [](Admission&, Call& c) { c.request.headers.push_back(c.request.headers.back()); },
       "MultipleHeaders", 0},
      {"garbage proof", own,
       [](Admission&, Call& c) { c.request.headers.back().value = Bytes(40, 1); }, "MalformedProof", 0},
      {"streaming", own, [](Admission&, Call& c) { c.request.flags |= 0x10; },
       "StreamingUnsupported", 1},
      {"proof of another entity", own,
       [](Admission&, Call& c) { c.caller = testing::org_member(99); }, "MemberBindingMismatch", 0},
      {"caller of another org", guest, none, "GranteeMismatch", 0},
      {"grant where none is expected",
       [](Admission& t) {
         // The grant is added before signing, so the signature holds and the refusal can come from
         // the grant alone.
         OrgCallIntent i = t.intent(t.provider_org, t.caller);
         i.capability_grant = t.guest_intent().capability_grant;
         return t.signed_call(i);
       },
       none, "UnexpectedCapabilityGrant", 0},
      {"no grant where one is required", own, granted, "MissingCapabilityGrant", 0},
      {"revoked member", own,
       [](Admission& t, Call& c) { raise_floor(*t.store, t.provider_org.org_id(), c.caller, 4); },
       "MembershipRevoked", 0},
      {"proof expired", own, [](Admission&, Call& c) { c.now_ns += 30 * kNsPerSec; },
       "ProofExpired", 0},
      {"request changed after signing", own,
       [](Admission&, Call& c) { c.request.body = SharedBytes::copy_of(Bytes(1024, 8)); },
       "BindingInvalid", 0},
      {"policy refuses", own,
       [](Admission& t, Call&) { t.protection.accept = [](const OrgAdmissionProof&) { return false; }; },
       "ProviderPolicyRejected", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // SetUp sets just the mode, so a policy or subnet binding left by the previous case has to be
    // cleared here. New sessions and a new store must exist before SetUp, which connects the node
    // to them.
    protection = OrgProtection{};
    protection.mode = OrgProtection::Mode::OwnOrg;
    sessions = std::make_shared<ProtectedCallRegistry>();
    store = testing::memory_floor_store();
    SetUp();
    Call c = tc.make(*this);
    tc.edit(*this, c);
    auto r = admit(c);
    EXPECT_EQ(outcome(r), tc.want);
    if (!r.ok()) {
      EXPECT_EQ(r.error().reason_byte(), tc.reason);
    }
    // Both counts must be back to zero: a refusal that kept its reservation would use up the
    // caller's share of active calls.
    EXPECT_EQ(node.counters->node_count(), 0u);
    EXPECT_EQ(sessions->active_calls(), 0u);
    store->clear_poison_after_recovery();
  }
}

TEST_F(Admission, GrantChecksOfCrossOrgCalls) {
  // Edits are made to the intent before signing, unlike in the table above. Each proof therefore
  // carries a valid signature over the altered grant, and what decides is the check of the grant
  // itself.
  protection.mode = OrgProtection::Mode::Granted;
  struct Case {
    const char* name;
    std::function<void(OrgCallIntent&)> edit;
    const char* want;
  };
  const OrgKeypair third = testing::org_key(3);
  const Case cases[] = {
      {"issued by another org",
       [&](OrgCallIntent& i) {
         // Correct in all but the issuer: the org of seed 3 has no say over a provider owned by
         // the org of seed 1.
         i.capability_grant = OrgCapabilityGrant::issue_at(third, guest_org.org_id(),
                                                           org_service_digest("echo"), kGrantInvoke,
                                                           GrantTarget::node(provider->entity_id()),
                                                           3600, kOrgNow - 10)
                                  ->grant;
       },
       "ForeignIssuer"},
      {"discover only",
       [&](OrgCallIntent& i) {
         i.capability_grant = OrgCapabilityGrant::issue_at(provider_org, guest_org.org_id(),
                                                           org_service_digest("echo"), kGrantDiscover,
                                                           GrantTarget::node(provider->entity_id()),
                                                           3600, kOrgNow - 10)
                                  ->grant;
       },
       "InsufficientRights"},
      {"another capability",
       [&](OrgCallIntent& i) {
         i.capability_grant = OrgCapabilityGrant::issue_at(provider_org, guest_org.org_id(),
                                                           org_service_digest("other"), kGrantInvoke,
                                                           GrantTarget::node(provider->entity_id()),
                                                           3600, kOrgNow - 10)
                                  ->grant;
       },
       "CapabilityMismatch"},
      {"another provider node",
       [&](OrgCallIntent& i) {
         i.capability_grant = OrgCapabilityGrant::issue_at(provider_org, guest_org.org_id(),
                                                           org_service_digest("echo"), kGrantInvoke,
                                                           GrantTarget::node(testing::org_member(50)),
                                                           3600, kOrgNow - 10)
                                  ->grant;
       },
       "TargetNotCovered"},
      {"any node of the provider's org",
       [&](OrgCallIntent& i) {
         // A target naming an org covers this node because the node's owner org is that same org,
         // so no node id is needed.
         i.capability_grant = OrgCapabilityGrant::issue_at(
                                  provider_org, guest_org.org_id(), org_service_digest("echo"),
                                  kGrantInvoke, GrantTarget::any_owned_by(provider_org.org_id()),
                                  3600, kOrgNow - 10)
                                  ->grant;
       },
       "admitted"},
      {"dispatcher scoped to another capability",
       [&](OrgCallIntent& i) {
         // Here the capability grant is fine and the limit lies in the caller's own org: its
         // dispatcher grant names the digest of another service. The next row names echo and
         // passes.
         i.dispatcher_grant = *OrgDispatcherGrant::issue_at(
             guest_org, caller->entity_id(), DispatcherScope::of(org_service_digest("other")), 3600,
             kOrgNow - 10);
       },
       "DispatcherGrantScope"},
      {"dispatcher scoped to this capability",
       [&](OrgCallIntent& i) {
         i.dispatcher_grant = *OrgDispatcherGrant::issue_at(
             guest_org, caller->entity_id(), DispatcherScope::of(org_service_digest("echo")), 3600,
             kOrgNow - 10);
       },
       "admitted"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OrgCallIntent i = guest_intent();
    tc.edit(i);
    auto r = admit(signed_call(i));
    EXPECT_EQ(outcome(r), tc.want);
    if (r.ok()) node.counters->release(r->key, r->ticket, false);
  }
}

TEST_F(Admission, ExpiryWindowAndOwnershipOfACallId) {
  // Exactly 30 s ahead is accepted; one nanosecond more is not.
  OrgCallIntent i = intent(provider_org, caller);
  Call c = signed_call(i);
  // The proof expires at kNowNs + 30 s. Seen from kNowNs that is exactly 30 s ahead; seen from
  // kNowNs - 1, as below, it is 30 s and 1 ns, which is reported as ProofExpired although the
  // expiry lies in the future.
  c.now_ns = kNowNs;
  auto ok = admit(c);
  ASSERT_TRUE(ok.ok()) << outcome(ok);
  // The same call id while it is held: owned.
  Call again = c;
  // Ownership is found before the replay check: while the first call is held the answer is
  // ActiveCallOwned, and after release the same proof would be a Replay, as the next test shows.
  EXPECT_EQ(outcome(admit(again)), "ActiveCallOwned");
  node.counters->release(ok->key, ok->ticket, false);
  Call late = signed_call(i);
  late.now_ns = kNowNs - 1;
  EXPECT_EQ(outcome(admit(late)), "ProofExpired");
}

TEST_F(Admission, AReplayIsRefusedWithinItsWindowAndAcceptedAfter) {
  const Call c = signed_call(intent(provider_org, caller));
  auto first = admit(c);
  ASSERT_TRUE(first.ok()) << outcome(first);
  node.counters->release(first->key, first->ticket, false);
  EXPECT_EQ(outcome(admit(c)), "Replay");
  // After the retention (expiry + 300 s) the same call id from the same
  // caller may be used again with a fresh proof.
  clock.advance(std::chrono::seconds(331));
  // The first proof is retained until 30 + 300 = 330 s after the start, so 331 s is past it. The
  // steady clock was advanced above and now_ns moves the wall time by the same amount. The old
  // proof expired at 30 s, hence a new signature; the certificates last 3600 s and still hold.
  Call fresh;
  fresh.call_id = c.call_id;
  fresh.caller = c.caller;
  fresh.now_ns = kNowNs + 331 * kNsPerSec;
  OrgCallIntent i = intent(provider_org, caller);
  ASSERT_TRUE(sign_org_admission_proof_at(fresh.call_id, i, fresh.request, fresh.now_ns).ok());
  auto later = admit(fresh);
  EXPECT_TRUE(later.ok()) << outcome(later);
}

TEST_F(Admission, AFloorRiseDuringVerificationRevokesAtCommit) {
  const Call c = signed_call(intent(provider_org, caller));
  // The floor rises between the reservation's snapshot and the commit:
  // the installed-authority read happens after it, so the commit's
  // re-check is what refuses.
  const ActiveCallKey key{c.caller.bytes, c.call_id};
  // Calls reserve and attach_call_org directly instead of admit, which leaves a gap where the
  // floor can rise. The signed call supplies just the key and the caller. The refusal is Revoked,
  // the commit's name for it; a floor that verification itself finds too high gives
  // MembershipRevoked.
  auto reserved = node.counters->reserve(key, 9, c.binding, kNowNs);
  ASSERT_TRUE(reserved.ok());
  raise_floor(*store, provider_org.org_id(), c.caller, 4);
  auto s = node.counters->attach_call_org(key, *reserved,
                                          {provider_org.org_id(), c.caller, 3}, kNowNs);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), OrgAdmissionRefusal::Revoked);
  // The reservation outlives the failed attach, so it is given back here with the ticket from
  // reserve.
  node.counters->release(key, reserved->ticket, false);
}

// Admissions racing a floor rise or a session displacement: whatever the
// interleaving, a call is refused or, when it was admitted before the change
// landed, ended by it; none stays running on revoked or displaced standing.
struct RaceOutcome {
  ActiveCallKey key;
  std::string what;  // "admitted" or the refusal's name
};

// Returns one outcome for each of the 48 calls. Admitted calls are not released, so the tests can
// read afterwards how the change ended them.
std::vector<RaceOutcome> race_admissions(Admission& t, const std::function<void()>& change) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 12;  // 48 stays under the caller's 64 active calls
  // Calls are signed before the threads start, because signed_call advances next_call without a
  // lock. Each thread then appends to its own list alone, and the lists are read after the joins.
  std::vector<std::vector<Admission::Call>> calls(kThreads);
  for (auto& list : calls) {
    for (int i = 0; i < kPerThread; ++i) list.push_back(t.signed_call(t.intent(t.provider_org, t.caller)));
  }
  std::vector<std::vector<RaceOutcome>> outcomes(kThreads);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (const auto& c : calls[k]) {
        auto r = t.admit(c);
        outcomes[k].push_back({ActiveCallKey{c.caller.bytes, c.call_id}, Admission::outcome(r)});
        ++done;
      }
    });
  }
  // The change waits for 48 / 3 = 16 finished admissions and then runs while the others go on.
  // Those 16 met no change, so at least 16 must be admitted; without the wait the change could
  // come first and the test would show nothing about running calls.
  std::thread changer([&] {
    while (done.load() < kThreads * kPerThread / 3) std::this_thread::yield();
    change();
  });
  for (auto& th : threads) th.join();
  changer.join();
  std::vector<RaceOutcome> all;
  for (auto& list : outcomes) all.insert(all.end(), list.begin(), list.end());
  return all;
}

TEST_F(Admission, AFloorRiseRacingAdmissionsLeavesNoRevokedCallRunning) {
  const auto outcomes = race_admissions(*this, [&] {
    raise_floor(*store, provider_org.org_id(), caller->entity_id(), 4);
  });
  // The name depends on where the rise catches a call: in verification it is MembershipRevoked, at
  // the commit Revoked. Each is correct, so the set is checked and not one name.
  const std::set<std::string> refusals{"Revoked", "MembershipRevoked", "AuthorityChanged"};
  int admitted = 0;
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.key.call_id);
    if (o.what == "admitted") {
      ++admitted;
      EXPECT_EQ(node.counters->end_reason(o.key), StreamEndReason::OrgRevoked);
    } else {
      EXPECT_TRUE(refusals.count(o.what)) << o.what;
    }
  }
  EXPECT_GE(admitted, 16);  // the rise waited for a third of them
  EXPECT_EQ(outcome(admit(signed_call(intent(provider_org, caller)))), "MembershipRevoked");
}

TEST_F(Admission, ADisplacedSessionRacingAdmissionsLeavesNoCallOnIt) {
  // The default binding of Call, which all the racing calls share, so retiring it displaces each
  // of them.
  const SessionIncarnation bound = Call{}.binding;
  const auto outcomes = race_admissions(*this, [&] { sessions->retire_previous(bound); });
  int admitted = 0;
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.key.call_id);
    if (o.what == "admitted") {
      ++admitted;
      EXPECT_EQ(node.counters->end_reason(o.key), StreamEndReason::PeerSessionReplaced);
    } else {
      EXPECT_EQ(o.what, "AuthorityChanged");
    }
  }
  EXPECT_GE(admitted, 16);
  // Calls ended by the displacement leave the session's count without a release from the test.
  EXPECT_EQ(sessions->active_calls(), 0u);
  EXPECT_EQ(outcome(admit(signed_call(intent(provider_org, caller)))), "AuthorityChanged");
}

// Failures charge the peer's budget: 64 failures pass, then every call is
// throttled whatever its proof, and a whole second brings 8 tries back.
TEST_F(Admission, AFloodOfBadProofsIsThrottledWithinTheBudget) {
  uint64_t failures = 0;
  uint64_t throttled = 0;
  for (int i = 0; i < 1000; ++i) {
    Call c = signed_call(intent(provider_org, caller));
    // Replaces the signed 1024-byte body, so each attempt fails as a forged call would. The manual
    // clock stands still during the loop, so no tries come back and the totals are exact: 64
    // failures and 1000 - 64 = 936 throttled.
    c.request.body = SharedBytes::copy_of(Bytes(8, static_cast<uint8_t>(i)));  // breaks the binding
    auto r = admit(c);
    ASSERT_FALSE(r.ok());
    if (r.error().throttled) {
      ++throttled;
      continue;
    }
    ++failures;
    // The charge is made here, after the refusal, and just for calls that were examined; throttled
    // ones skip it and cost nothing more.
    node.failed_admissions->record_failed_admission(kPeer, clock.now());
  }
  EXPECT_EQ(failures, 64u);
  EXPECT_EQ(throttled, 936u);
  EXPECT_EQ(node.failed_admissions->throttled_count(), 936u);
  EXPECT_EQ(node.counters->node_count(), 0u);
  EXPECT_EQ(node.replay->entries(), 0u);  // nothing reached the replay cache
  // Even a valid proof is throttled until time passes.
  EXPECT_EQ(outcome(admit(signed_call(intent(provider_org, caller)))), "throttled");
  // Half a second brings back nothing, not 4 tries. The second half completes the second and adds
  // 8, and the count is still 8 after the valid call, since a success is not charged.
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(outcome(admit(signed_call(intent(provider_org, caller)))), "throttled");
  clock.advance(std::chrono::milliseconds(500));
  auto ok = admit(signed_call(intent(provider_org, caller)));
  EXPECT_TRUE(ok.ok()) << outcome(ok);
  EXPECT_EQ(node.failed_admissions->tokens(kPeer), 8u);
}

}  // namespace
}  // namespace zev
