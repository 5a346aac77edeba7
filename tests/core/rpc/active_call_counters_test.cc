/*
 * Tests admission counting for RPC calls and the byte budget that goes with it. A call moves
 * through ActiveCallCounters in order: reserve hands out a ticket, attach_call_org ties the call
 * to an org, open installs an end record and a callback, and release with the same ticket takes it
 * out of the counts. Ending a call records a reason but leaves it counted until release. The
 * fixture shares its session registry and revocation store with the counters, so tests change
 * those and watch the effect through the counters. The last test runs the same path from several
 * threads.
 */
#include "core/rpc/active_call_counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/org/org_support.h"

namespace zev {
namespace {

// Time is passed in, never read from a clock, so a reservation ages only when a test hands over a
// later value than this one.
constexpr uint64_t kNow = 1'700'000'000'000'000'000ull;

// The second byte keeps groups of callers apart: id32(0, 1) and id32(0, 2) are different callers
// although both start with 0.
ByteArray<32> id32(uint8_t a, uint8_t b = 0) {
  ByteArray<32> x{};
  x[0] = a;
  x[1] = b;
  return x;
}

// Equals EntityId(k.caller) when the caller was built as id32(a) with a zero second byte. The race
// test relies on this to raise the floors of its own callers.
EntityId entity(uint8_t a) { return EntityId(id32(a)); }

using testing::raise_floor;

struct Counters : ::testing::Test {
  std::shared_ptr<ProtectedCallRegistry> sessions = std::make_shared<ProtectedCallRegistry>();
  // Built from sessions, so that member has to be declared first: members are initialised in
  // declaration order.
  std::shared_ptr<ActiveCallCounters> c =
      std::make_shared<ActiveCallCounters>(sessions, ActiveCallLimits{});
  NodeAuthorityHandle authority = std::make_shared<NodeAuthority>();
  RevocationStore::Handle store = testing::memory_floor_store();
  SessionIncarnation session{7, 70, std::nullopt};

  // Without a bound authority reserve refuses with ProviderAuthorityUnavailable, so the tests need
  // this first. True means the binding changed; binding the same pair again returns false.
  void SetUp() override { ASSERT_TRUE(c->rebind_authority(authority, store)); }

  // A refusal is recorded as a non-fatal failure and an empty Reservation comes back, so the
  // calling test runs on with a ticket that was not issued by the counters.
  Reservation reserve(const ActiveCallKey& k) {
    auto r = c->reserve(k, 1, session, kNow);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : message(r.error()));
    return r.ok() ? r.value() : Reservation{};
  }
  // Reserved and attached to org `org` with member generation 3.
  Reservation admit(const ActiveCallKey& k, uint8_t org = 1) {
    Reservation r = reserve(k);
    auto s = c->attach_call_org(k, r, membership(k, org), kNow);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : message(s.error()));
    return r;
  }
  // The 3 is the generation that revocation floors are compared with: a floor of 3 leaves the call
  // running, a floor of 4 revokes it.
  static AdmittedMembership membership(const ActiveCallKey& k, uint8_t org = 1) {
    return AdmittedMembership{id32(org), EntityId(k.caller), 3};
  }
};

TEST_F(Counters, LimitsRefuseAtTheBoundaryAndFreeOnRelease) {
  // 4096 per node across 64 callers of 64 calls each.
  std::vector<std::pair<ActiveCallKey, Reservation>> held;
  for (uint8_t caller = 0; caller < 64; ++caller) {
    for (uint64_t call = 0; call < 64; ++call) {
      const ActiveCallKey k{id32(caller, 1), call};
      held.emplace_back(k, reserve(k));
    }
  }
  EXPECT_EQ(c->node_count(), 4096u);
  // Caller 200 holds no calls yet, so its own limit of 64 cannot be the cause: only the node's
  // 4096 can refuse it.
  auto node_full = c->reserve({id32(200), 1}, 1, session, kNow);
  ASSERT_FALSE(node_full.ok());
  EXPECT_EQ(node_full.error(), OrgAdmissionRefusal::ActiveStreamCapacity);
  // Frees one place, 4096 to 4095, which the next reserve takes again. The entry is popped because
  // its ticket is spent.
  c->release(held.back().first, held.back().second.ticket, false);
  held.pop_back();
  EXPECT_TRUE(c->reserve({id32(200), 1}, 1, session, kNow).ok());

  // 65th of one caller.
  const ActiveCallKey extra{id32(0, 1), 999};
  auto caller_full = c->reserve(extra, 1, session, kNow);
  ASSERT_FALSE(caller_full.ok());
  EXPECT_EQ(caller_full.error(), OrgAdmissionRefusal::ActiveStreamCapacity);
  // Caller 0 is at 64 and the node is back at 4096, so this one release has to free a place in
  // both counts before the extra call fits.
  c->release(held.front().first, held.front().second.ticket, false);
  EXPECT_TRUE(c->reserve(extra, 1, session, kNow).ok());
}

TEST_F(Counters, TheOrgLimitEndsTheCallAndRefuses) {
  std::vector<std::pair<ActiveCallKey, Reservation>> held;
  for (uint16_t i = 0; i < 512; ++i) {
    // Dividing by 64 spreads the 512 calls over callers 0 to 7 with 64 calls each. That reaches
    // the caller limit without passing it, so the org limit is the first one to refuse.
    const ActiveCallKey k{id32(static_cast<uint8_t>(i / 64), 2), i};
    held.emplace_back(k, admit(k));
  }
  EXPECT_EQ(c->org_count(id32(1)), 512u);
  const ActiveCallKey k{id32(100), 1};
  // Reserving still works with the org full, because the org is not known until attach_call_org.
  // The org limit is therefore checked at the attach.
  const Reservation r = reserve(k);
  auto s = c->attach_call_org(k, r, membership(k), kNow);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), OrgAdmissionRefusal::ActiveStreamCapacity);
  EXPECT_EQ(c->end_reason(k), StreamEndReason::OrgEndedCoded);
  // The refused attach ended the call but did not remove it, as its end reason can still be read.
  // The holder of the ticket must release it all the same.
  c->release(k, r.ticket, false);
  // Another org is not held back.
  const ActiveCallKey other{id32(101), 1};
  EXPECT_TRUE(c->attach_call_org(other, reserve(other), membership(other, 9), kNow).ok());
  // Org 1 drops from 512 to 511, so exactly one more attach fits.
  c->release(held[0].first, held[0].second.ticket, false);
  const ActiveCallKey next{id32(102), 1};
  EXPECT_TRUE(c->attach_call_org(next, reserve(next), membership(next), kNow).ok());
}

TEST_F(Counters, ReservationRefusals) {
  const ActiveCallKey k{id32(1), 5};
  // Dropping the returned Reservation does not free the place. The call stays counted, which is
  // why the first row is refused and node_count is 1 at the end.
  reserve(k);
  struct Case {
    const char* name;
    std::function<Result<Reservation, OrgAdmissionRefusal>()> run;
    OrgAdmissionRefusal want;
  };
  // Each counters object keeps its own calls, so k is not a duplicate here or in the poisoned one,
  // and the missing or poisoned authority decides the result.
  auto unbound = std::make_shared<ActiveCallCounters>(sessions);
  auto poisoned_store = testing::memory_floor_store();
  auto poisoned = std::make_shared<ActiveCallCounters>(sessions);
  poisoned->rebind_authority(authority, poisoned_store);
  poisoned_store->mark_poisoned();
  const Case cases[] = {
      {"same caller and call id", [&] { return c->reserve(k, 1, session, kNow); },
       OrgAdmissionRefusal::ActiveCallOwned},
      {"deadline overflows", [&] { return c->reserve({id32(2), 1}, 1, session, UINT64_MAX - 5); },
       OrgAdmissionRefusal::ActiveStreamCapacity},
      {"no authority bound", [&] { return unbound->reserve(k, 1, session, kNow); },
       OrgAdmissionRefusal::ProviderAuthorityUnavailable},
      {"store poisoned", [&] { return poisoned->reserve(k, 1, session, kNow); },
       OrgAdmissionRefusal::ProviderAuthorityUnavailable},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tc.run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), tc.want);
  }
  // None of the refusals left a count behind; the 1 is the call reserved at the top.
  EXPECT_EQ(c->node_count(), 1u);
  poisoned_store->clear_poison_after_recovery();
}

TEST_F(Counters, StaleReleasesChangeNothing) {
  const ActiveCallKey k{id32(1), 5};
  const Reservation r = admit(k);
  // A release must match the ticket and also say correctly whether the call was opened. A mismatch
  // in either is ignored, so the call stays attached and counted.
  c->release(k, r.ticket + 1, false);  // another ticket
  c->release(k, r.ticket, true);       // never opened
  EXPECT_EQ(c->node_count(), 1u);
  EXPECT_EQ(c->state(k), ActiveCallState::OrgAttached);
  // A newer call that reused the key survives the old one's release.
  c->release(k, r.ticket, false);
  // Same key, new ticket. Were release to match on the key alone, the late release below would
  // remove this newer call.
  const Reservation again = admit(k);
  c->release(k, r.ticket, false);
  EXPECT_EQ(c->state(k), ActiveCallState::OrgAttached);
  c->release(k, again.ticket, false);
  EXPECT_EQ(c->node_count(), 0u);
  EXPECT_EQ(c->caller_count(k.caller), 0u);
  EXPECT_EQ(c->org_count(id32(1)), 0u);
}

TEST_F(Counters, EndingKeepsTheFirstReasonAndTheCountsUntilRelease) {
  const ActiveCallKey k{id32(1), 5};
  const Reservation r = admit(k);
  auto end_state = std::make_shared<EndStateRecord>();
  std::vector<StreamEndReason> seen;
  // The callback runs inside end_call: seen is checked right after it with no waiting. It runs
  // once, since the second end_call returns false and changes nothing.
  ASSERT_TRUE(c->open(k, r.ticket, end_state, [&](StreamEndReason why) { seen.push_back(why); }));
  EXPECT_FALSE(c->open(k, r.ticket, end_state, {}));  // opened once
  EXPECT_TRUE(c->end_call(k, r.ticket, StreamEndReason::Cancelled));
  EXPECT_FALSE(c->end_call(k, r.ticket, StreamEndReason::OrgRevoked));
  EXPECT_EQ(c->end_reason(k), StreamEndReason::Cancelled);
  EXPECT_EQ(end_state->reason(), StreamEndReason::Cancelled);
  EXPECT_EQ(seen, std::vector<StreamEndReason>{StreamEndReason::Cancelled});
  EXPECT_EQ(c->node_count(), 1u);
  EXPECT_EQ(c->org_count(id32(1)), 1u);
  c->release(k, r.ticket, true);
  EXPECT_EQ(c->node_count(), 0u);
  EXPECT_EQ(c->org_count(id32(1)), 0u);
}

TEST_F(Counters, DrainEndsOnlyTheRunningCalls) {
  const ActiveCallKey a{id32(1), 1};
  const ActiveCallKey b{id32(1), 2};
  const Reservation ra = admit(a);
  admit(b);
  // Ended but not released, so the drain still meets this call and must leave its reason alone.
  c->end_call(a, ra.ticket, StreamEndReason::Cancelled);
  c->drain_active_calls(StreamEndReason::RegistrationRetired);
  EXPECT_EQ(c->end_reason(a), StreamEndReason::Cancelled);
  EXPECT_EQ(c->end_reason(b), StreamEndReason::RegistrationRetired);
}

TEST_F(Counters, CommitRechecksTheAuthority) {
  const ActiveCallKey k{id32(1), 5};
  struct Case {
    const char* name;
    // Runs after reserve and before attach_call_org, to show that the attach checks the authority,
    // store, session and expiry again and does not rely on what held at reserve time. An empty
    // want means the attach must succeed.
    std::function<void(Counters&, const ActiveCallKey&)> between;
    uint64_t commit_at;
    std::optional<OrgAdmissionRefusal> want;
  };
  const Case cases[] = {
      {"nothing changed", [](Counters&, const ActiveCallKey&) {}, kNow, std::nullopt},
      {"another member's floor rose",
       [](Counters& t, const ActiveCallKey&) { raise_floor(*t.store, id32(1), entity(99), 9); },
       kNow, std::nullopt},
      {"the caller's floor rose past its certificate",
       [](Counters& t, const ActiveCallKey& key) {
         // The membership carries generation 3, so a floor of 4 is the lowest that revokes it.
         raise_floor(*t.store, id32(1), EntityId(key.caller), 4);
       },
       kNow, OrgAdmissionRefusal::Revoked},
      {"the authority was rebound",
       [](Counters& t, const ActiveCallKey&) {
         t.c->rebind_authority(std::make_shared<NodeAuthority>(), t.store);
       },
       kNow, OrgAdmissionRefusal::AuthorityChanged},
      {"the store was poisoned",
       [](Counters& t, const ActiveCallKey&) { t.store->mark_poisoned(); }, kNow,
       OrgAdmissionRefusal::ProviderAuthorityUnavailable},
      {"the reservation ran out", [](Counters&, const ActiveCallKey&) {},
       kNow + 30'000'000'001, OrgAdmissionRefusal::AuthorityChanged},
      {"the session was retired",
       [](Counters& t, const ActiveCallKey&) { t.sessions->retire_previous(t.session); }, kNow,
       OrgAdmissionRefusal::AuthorityChanged},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Poison and session retirement would carry over into the next row, so each row gets its own
    // registry, counters and store. The lambdas reach them through the fixture reference when they
    // run and so see the new objects.
    sessions = std::make_shared<ProtectedCallRegistry>();
    c = std::make_shared<ActiveCallCounters>(sessions);
    store = testing::memory_floor_store();
    c->rebind_authority(authority, store);
    const Reservation r = reserve(k);
    tc.between(*this, k);
    auto s = c->attach_call_org(k, r, membership(k), tc.commit_at);
    if (!tc.want) {
      EXPECT_TRUE(s.ok());
      EXPECT_EQ(c->state(k), ActiveCallState::OrgAttached);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), *tc.want) << message(s.error());
    }
    // Needed after a refusal as well as a success. The flag is false because no row opens the
    // call.
    c->release(k, r.ticket, false);
    EXPECT_EQ(c->node_count(), 0u);
    store->clear_poison_after_recovery();
  }
}

TEST_F(Counters, FloorRisesAndRebindsEndTheCallsTheyConcern) {
  const ActiveCallKey low{id32(1), 1};
  const ActiveCallKey other{id32(2), 1};
  const Reservation rl = admit(low);
  admit(other);
  bool cancelled = false;
  ASSERT_TRUE(c->open(low, rl.ticket, std::make_shared<EndStateRecord>(),
                      [&](StreamEndReason) { cancelled = true; }));
  raise_floor(*store, id32(1), EntityId(low.caller), 3);  // not above generation 3
  EXPECT_EQ(c->end_reason(low), std::nullopt);
  raise_floor(*store, id32(1), EntityId(low.caller), 4);
  EXPECT_EQ(c->end_reason(low), StreamEndReason::OrgRevoked);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(c->end_reason(other), std::nullopt);
  // A republish without floors ends every call; a new store ends the rest.
  store->notify_floor_republish();
  EXPECT_EQ(c->end_reason(other), StreamEndReason::OrgAuthorityChanged);
  const ActiveCallKey third{id32(3), 1};
  // Admitted after the republish, so it runs on until the rebind to the new store ends it.
  admit(third);
  auto next = testing::memory_floor_store();
  EXPECT_TRUE(c->rebind_authority(authority, next));
  EXPECT_FALSE(c->rebind_authority(authority, next));
  EXPECT_EQ(c->end_reason(third), StreamEndReason::OrgAuthorityChanged);
  // The old store's rises no longer reach the counters.
  const uint64_t g = c->authority_generation();
  raise_floor(*store, id32(7), entity(7), 1);
  EXPECT_EQ(c->authority_generation(), g);
}

TEST_F(Counters, SessionRetirementEndsTheCallAndReleaseForgetsIt) {
  const ActiveCallKey k{id32(1), 5};
  const Reservation r = admit(k);
  EXPECT_EQ(sessions->active_calls(), 1u);
  // Retiring the session ends its calls but does not release them, so the ticket still has to be
  // handed back below.
  sessions->retire_previous(session);
  EXPECT_EQ(c->end_reason(k), StreamEndReason::PeerSessionReplaced);
  c->release(k, r.ticket, false);

  const ActiveCallKey k2{id32(1), 6};
  // The fixture's reserve passes this member on. Session 70 is retired and an attach on it would
  // be refused, so the next call needs a new incarnation.
  session.session = 71;
  const Reservation r2 = admit(k2);
  EXPECT_EQ(sessions->active_calls(), 1u);
  c->release(k2, r2.ticket, false);
  EXPECT_EQ(sessions->active_calls(), 0u);
  sessions->drain_active_calls(CallEndReason::NodeTeardown);
}

TEST(RpcByteBudget, LimitsAtTheBoundary) {
  struct Case {
    const char* name;
    std::vector<std::pair<BytePermitKey, uint64_t>> first;
    BytePermitKey key;
    uint64_t bytes;
    bool taken;
  };
  const BytePermitKey a{id32(1), 1, 1, 0};
  const BytePermitKey a2{id32(1), 2, 2, 0};
  constexpr uint64_t MiB = 1 << 20;
  std::vector<std::pair<BytePermitKey, uint64_t>> node_full;
  // Eight callers at 64 MiB each fill the node's 512 MiB.
  for (uint8_t i = 0; i < 8; ++i) node_full.push_back({{id32(10 + i), 1, 1, 0}, 64 * MiB});
  const Case cases[] = {
      {"a call at its limit", {}, a, 16 * MiB, true},
      {"a call one byte over", {{a, 16 * MiB}}, a, 1, false},
      {"a caller at its limit", {{a, 16 * MiB}, {a2, 16 * MiB}, {{id32(1), 3, 3, 0}, 16 * MiB}},
       {id32(1), 4, 4, 0}, 16 * MiB, true},
      {"a caller one byte over",
       {{a, 16 * MiB}, {a2, 16 * MiB}, {{id32(1), 3, 3, 0}, 16 * MiB}, {{id32(1), 4, 4, 0}, 16 * MiB}},
       {id32(1), 5, 5, 0}, 1, false},
      {"the node full", node_full, {id32(30), 1, 1, 0}, 1, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto budget = std::make_shared<RpcByteBudget>();
    std::vector<std::shared_ptr<BytePermit>> held;
    for (const auto& [k, n] : tc.first) {
      // A call holds at most 16 MiB: larger amounts spread over calls.
      BytePermitKey part = k;
      // An amount of 64 MiB becomes four permits of 16 MiB under call ids 1, 1001, 2001 and 3001.
      // The new ids keep the limit per call from refusing what should only count towards the
      // caller and the node.
      for (uint64_t left = n; left > 0; left -= std::min<uint64_t>(left, 16 * MiB)) {
        held.push_back(budget->try_take(part, std::min<uint64_t>(left, 16 * MiB)));
        ASSERT_TRUE(held.back());
        part.call_id += 1000;
      }
    }
    EXPECT_EQ(budget->try_take(tc.key, tc.bytes) != nullptr, tc.taken);
  }
  auto budget = std::make_shared<RpcByteBudget>();
  std::vector<std::shared_ptr<BytePermit>> held;
  for (uint8_t caller = 0; caller < 32; ++caller) {
    for (uint64_t call = 0; call < 4; ++call) {
      // 32 callers with 4 calls of 4 MiB make 512 MiB. A caller holds just 16 MiB and a call 4
      // MiB, so only the node limit is reached.
      held.push_back(budget->try_take({id32(caller, 9), call, call, 0}, 4 * MiB));
      ASSERT_TRUE(held.back());
    }
  }
  EXPECT_EQ(budget->node_bytes(), 512 * MiB);
  EXPECT_EQ(budget->try_take({id32(200), 1, 1, 0}, 1), nullptr);
  held.back()->release();
  held.back()->release();  // a second release gives nothing back twice
  EXPECT_EQ(budget->node_bytes(), 508 * MiB);
  // This permit was already released by hand, so destroying it gives nothing back and does not add
  // to drop_releases.
  held.pop_back();
  // The permit is a temporary that dies at the end of this statement, which makes it the first one
  // returned by its destructor.
  EXPECT_NE(budget->try_take({id32(200), 1, 1, 0}, 1), nullptr);  // dropped at once
  EXPECT_EQ(budget->drop_releases(), 1u);
  held.clear();
  EXPECT_EQ(budget->node_bytes(), 0u);
  // The 127 permits still in held plus the temporary above make 128.
  EXPECT_EQ(budget->drop_releases(), 128u);
}

TEST_F(Counters, EndingAndReleasingGiveTheCallsBytesBack) {
  const ActiveCallKey k{id32(1), 5};
  const Reservation r = admit(k);
  auto permit = c->bytes()->try_take({k.caller, k.call_id, r.ticket, 0}, 1000);
  ASSERT_TRUE(c->hold_permit(k, r.ticket, permit));
  // The counters now hold the only reference, so the 1000 bytes stay taken until the call ends.
  permit.reset();
  EXPECT_EQ(c->bytes()->node_bytes(), 1000u);
  c->end_call(k, r.ticket, StreamEndReason::Cancelled);
  EXPECT_EQ(c->bytes()->node_bytes(), 0u);
  // Ending the call released the permit explicitly; bytes returned by a destructor would have been
  // counted here.
  EXPECT_EQ(c->bytes()->drop_releases(), 0u);
  // An ended call takes no more permits, otherwise bytes could be held for a call whose end has
  // already given them back.
  EXPECT_FALSE(c->hold_permit(k, r.ticket, c->bytes()->try_take({k.caller, 1, 1, 0}, 1)));
  c->release(k, r.ticket, false);
  EXPECT_EQ(c->node_count(), 0u);
}

TEST(ActiveCallCountersDeath, ReleasingTwiceStops) {
  auto budget = std::make_shared<RpcByteBudget>();
  // Nothing was taken under this key, so giving back one byte would push the count below zero. The
  // process stops instead, in the child that EXPECT_DEATH starts.
  EXPECT_DEATH(budget->release_bytes({id32(1), 1, 1, 0}, 1),
               "byte permit released twice, or against the wrong call");
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

// Lock rules under concurrency (run under TSan by the sanitizer build):
// callers reserve, attach, open, hold bytes and release while floors rise,
// the authority is rebound and the session is retired; nothing is left
// held and nothing is released twice.
TEST(ActiveCallCountersRace, ReserveAndReleaseRacingRevocation) {
  auto sessions = std::make_shared<ProtectedCallRegistry>();
  auto counters = std::make_shared<ActiveCallCounters>(sessions);
  NodeAuthorityHandle authority = std::make_shared<NodeAuthority>();
  RevocationStore::Handle store = testing::memory_floor_store();
  counters->rebind_authority(authority, store);
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  std::atomic<uint64_t> admitted{0};
  for (uint8_t t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      const SessionIncarnation session{t, 1, std::nullopt};
      // Runs until the revoker is done, and for at least 200 calls even if it finishes early. The
      // growing call id gives every attempt a new key.
      for (uint64_t call = 0; !stop.load() || call < 200; ++call) {
        const ActiveCallKey k{id32(t), call};
        auto r = counters->reserve(k, 1, session, kNow);
        // A refused reserve handed out no ticket, so there is nothing to release. From here on
        // every way out has to release.
        if (!r.ok()) continue;
        auto s = counters->attach_call_org(k, *r, {id32(1), EntityId(k.caller), 3}, kNow);
        if (!s.ok()) {
          counters->release(k, r->ticket, false);
          continue;
        }
        auto end_state = std::make_shared<EndStateRecord>();
        // The call can be ended by the revoker between attach and open. It was then never opened,
        // so the release has to pass false.
        if (!counters->open(k, r->ticket, end_state, [](StreamEndReason) {})) {
          counters->release(k, r->ticket, false);
          continue;
        }
        // The result can be ignored: if the call has ended and the permit is turned away, its last
        // reference goes with it and the bytes return.
        counters->hold_permit(k, r->ticket,
                              counters->bytes()->try_take({k.caller, k.call_id, r->ticket, 0}, 64));
        admitted.fetch_add(1);
        counters->release(k, r->ticket, true);
      }
    });
  }
  std::thread revoker([&] {
    for (uint32_t f = 1; f < 200; ++f) {
      // Callers hold generation 3, so the floor first passes caller 0 at f = 4 and caller 3 at f =
      // 7.
      raise_floor(*store, id32(1), entity(static_cast<uint8_t>(f % 4)), f);
      if (f % 50 == 0) counters->rebind_authority(std::make_shared<NodeAuthority>(), store);
      if (f % 20 == 0) sessions->retire_previous({static_cast<NodeId>(f % 4), 1, std::nullopt});
    }
    stop = true;
  });
  // The revoker is joined first because it sets stop, without which the callers do not finish.
  revoker.join();
  for (auto& c : callers) c.join();
  EXPECT_EQ(counters->node_count(), 0u);
  EXPECT_EQ(counters->org_count(id32(1)), 0u);
  EXPECT_EQ(counters->bytes()->node_bytes(), 0u);
  EXPECT_EQ(sessions->active_calls(), 0u);
  EXPECT_GT(admitted.load(), 0u);
}

}  // namespace
}  // namespace zev
