/*
 * Checks the limits and the expiry rules of a cache that remembers admitted calls, so that a
 * repeated call can be told from a new one. Config validation comes first, then sequences of
 * check_and_insert on one cache, where each step builds on the entries left by the steps before
 * it. Expiry and current time are both arguments, so time moves only by what a test passes in.
 * Results are compared as text, and the entry counts and refusal tallies are read afterwards.
 */
#include "core/org/admission_replay_cache.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

using namespace std::chrono_literals;

ByteArray<32> id(uint8_t b) {
  ByteArray<32> a{};
  a.fill(b);
  return a;
}

const OrgId kOwn = id(0xa0);
const Instant kT0 = Instant{} + 1000s;

// Records a test failure and returns null when the config is refused. The tests dereference the
// result unchecked, so they need a config that create accepts.
std::unique_ptr<AdmissionReplayCache> cache(AdmissionReplayConfig c) {
  auto r = AdmissionReplayCache::create(c);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(*r) : nullptr;
}

std::string outcome(const Status<OrgAdmissionRefusal>& s) {
  return s.ok() ? "ok" : std::string(message(s.error()));
}

TEST(AdmissionReplayConfig, RefusalsInOrder) {
  // The four values are max_entries, the per-caller limit, the owner reserve and the
  // per-external-org limit. A config that breaks several rules reports the first one: all zeros
  // names only max_entries. The last two cases sit on either side of the pool bound: 10 - 4 leaves
  // 6, so 7 is refused and 6 passes.
  struct Case {
    AdmissionReplayConfig c;
    std::string want;
  } cases[] = {
      {{65536, 4096, 16384, 4096}, ""},
      {{0, 0, 0, 0}, "replay max_entries must be > 0"},
      {{10, 0, 0, 0}, "replay max_entries_per_caller must be > 0"},
      {{10, 10, 0, 1}, "replay max_entries_per_caller (10) must be < max_entries (10)"},
      {{10, 5, 0, 0}, "replay max_entries_per_external_org must be > 0"},
      {{10, 5, 10, 1},
       "replay owner_reserved_entries (10) must be < max_entries (10); a reserve at or above the "
       "global cap leaves external callers nothing"},
      {{10, 5, 4, 7},
       "replay max_entries_per_external_org (7) must be <= the external pool (6 = max_entries - "
       "owner_reserved_entries)"},
      {{10, 5, 4, 6}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check_admission_replay_config(c.c), c.want);
  EXPECT_FALSE(AdmissionReplayCache::create({10, 5, 10, 1}).ok());
}

TEST(AdmissionReplayCache, ReplayCollisionAndExpiredReuse) {
  auto c = cache({});
  const auto caller = id(1);
  EXPECT_EQ(outcome(c->check_and_insert(caller, kOwn, kOwn, 7, id(9), kT0 + 10s, kT0)), "ok");
  EXPECT_EQ(outcome(c->check_and_insert(caller, kOwn, kOwn, 7, id(9), kT0 + 20s, kT0 + 9s)),
            "Replay");
  // The same caller and call id with a different 32-byte value, while the entry is still live, is
  // a collision and not a replay.
  EXPECT_EQ(outcome(c->check_and_insert(caller, kOwn, kOwn, 7, id(8), kT0 + 20s, kT0 + 9s)),
            "CallIdCollision");
  // At the deadline the entry has expired: reuse overwrites without counting.
  EXPECT_EQ(outcome(c->check_and_insert(caller, kOwn, kOwn, 7, id(9), kT0 + 30s, kT0 + 10s)),
            "ok");
  EXPECT_EQ(c->entries(), 1u);
  EXPECT_EQ(c->org_count(kOwn), 1u);
  // Expired under another org: pruned, then inserted afresh.
  const OrgId other = id(0xb0);
  EXPECT_EQ(outcome(c->check_and_insert(caller, other, kOwn, 7, id(9), kT0 + 50s, kT0 + 40s)),
            "ok");
  EXPECT_EQ(c->entries(), 1u);
  EXPECT_EQ(c->org_count(kOwn), 0u);
  EXPECT_EQ(c->org_count(other), 1u);
  EXPECT_EQ(c->external_entries(), 1u);
}

TEST(AdmissionReplayCache, PerCallerLimitFreesExpiredSlots) {
  auto c = cache({10, 2, 4, 6});
  const auto caller = id(1);
  ASSERT_TRUE(c->check_and_insert(caller, kOwn, kOwn, 1, id(1), kT0 + 5s, kT0).ok());
  ASSERT_TRUE(c->check_and_insert(caller, kOwn, kOwn, 2, id(2), kT0 + 50s, kT0).ok());
  // Call 1 lives until 5s and call 2 until 50s, so at 1s both of the caller's slots are taken. At
  // 5s call 1 has expired and call 3 gets its slot, which keeps the count at two.
  EXPECT_EQ(outcome(c->check_and_insert(caller, kOwn, kOwn, 3, id(3), kT0 + 50s, kT0 + 1s)),
            "PerCallerReplayCapacity");
  EXPECT_EQ(outcome(c->check_and_insert(caller, kOwn, kOwn, 3, id(3), kT0 + 50s, kT0 + 5s)),
            "ok");
  EXPECT_EQ(c->entries(), 2u);
  EXPECT_EQ(c->refusals().per_caller, 1u);
}

// Foreign orgs share a pool below the total; the own org reaches the total.
TEST(AdmissionReplayCache, PoolsAndReserve) {
  auto c = cache({6, 5, 2, 3});  // external pool 4
  const OrgId x = id(0xb1), y = id(0xb2);
  uint64_t call = 0;
  auto insert = [&](uint8_t caller, const OrgId& org) {
    ++call;
    return outcome(c->check_and_insert(id(caller), org, kOwn, call, id(static_cast<uint8_t>(call)),
                                       kT0 + 60s, kT0));
  };
  // Org x reaches its limit of 3 through two callers, y takes the fourth external slot, and the
  // own org then uses the remaining two, 6 in all. No caller holds more than two entries, so the
  // per-caller limit of 5 plays no part.
  EXPECT_EQ(insert(1, x), "ok");
  EXPECT_EQ(insert(1, x), "ok");
  EXPECT_EQ(insert(2, x), "ok");
  EXPECT_EQ(insert(2, x), "PerOrganizationReplayCapacity");
  EXPECT_EQ(insert(3, y), "ok");
  EXPECT_EQ(insert(3, y), "ExternalPoolReplayCapacity");
  EXPECT_EQ(insert(4, kOwn), "ok");
  EXPECT_EQ(insert(4, kOwn), "ok");
  EXPECT_EQ(insert(5, kOwn), "ReplayCapacity");
  EXPECT_EQ(c->entries(), 6u);
  const auto r = c->refusals();
  EXPECT_EQ(r.per_organization, 1u);
  EXPECT_EQ(r.external_pool, 1u);
  EXPECT_EQ(r.provider, 1u);
  // Once the entries expire, the limits free up.
  EXPECT_EQ(outcome(c->check_and_insert(id(5), kOwn, kOwn, 99, id(99), kT0 + 200s, kT0 + 60s)),
            "ok");
  EXPECT_EQ(c->entries(), 1u);
  EXPECT_EQ(c->external_entries(), 0u);
}

// Distinct call ids from one flooding caller stay bounded.
TEST(AdmissionReplayCache, FloodStaysBounded) {
  auto c = cache({});
  const auto caller = id(1);
  uint64_t refused = 0;
  // Each call id is new, so none of these is a replay. The default config admits 4096 for one
  // caller and the other 5904 are refused.
  for (uint64_t call = 1; call <= 10'000; ++call) {
    if (!c->check_and_insert(caller, kOwn, kOwn, call, id(2), kT0 + 60s, kT0).ok()) ++refused;
  }
  EXPECT_EQ(c->entries(), 4096u);
  EXPECT_EQ(refused, 10'000u - 4096u);
}

}  // namespace
}  // namespace zev
