// What a node makes of the parts of a carried request that it reads itself.
// The operations and services are exercised with real nodes in the CLI's
// process tests.
#include "sdk/enrollment/node_observations.h"

#include <gtest/gtest.h>

#include <tuple>

#include <nlohmann/json.hpp>

#include "core/org/authority_directory.h"
#include "core/org/revocation_store.h"
#include "platform/hex.h"
#include "support/temp_dir.h"

namespace zev {
namespace node_observations_test {
namespace {

TEST(ObservationWait, AnyUnusableValueIsTheDefaultAndLongWaitsAreCapped) {
  struct Case {
    const char* request;
    uint64_t wait_ms;
  } cases[] = {
      {R"({"wait_ms":2500})", 2500},  {R"({"wait_ms":0})", 0},
      {R"({"wait_ms":20000})", 20000}, {R"({"wait_ms":50000})", 20000},
      {R"({"wait_ms":18446744073709551615})", 20000},
      {R"({"wait_ms":-5})", 10000},   {R"({"wait_ms":1.5})", 10000},
      {R"({"wait_ms":"100"})", 10000}, {R"({})", 10000},
      {"not json", 10000},
  };
  // Zero is a usable value, not a missing one. The largest 64-bit number still parses as an
  // unsigned integer, so it gets the cap of 20,000; -5, 1.5 and the text "100" are not unsigned
  // integers once parsed, so they get the default of 10,000.
  for (const Case& c : cases) EXPECT_EQ(observation_wait_ms(c.request), c.wait_ms) << c.request;
}

TEST(FloorStanding, RowsForTheOwnOrgAgainstItsFloors) {
  testing::TempDir dir;
  // MayBeFresh, because the temporary directory holds no state file yet.
  auto store = RevocationStore::open_for_adoption(dir / "revocation-state.json", StateExpectation::MayBeFresh);
  ASSERT_TRUE(store.ok()) << store.error().message();
  NodeAuthority authority;
  authority.store = *store;
  authority.config.owner_org.fill(0x0a);
  EntityId floored;
  floored.bytes.fill(0x01);
  EntityId unfloored;
  unfloored.bytes.fill(0x02);
  {
    // The floor is published under the store's write mutex, and the block ends so that the mutex
    // is free again before the rows are computed.
    std::lock_guard lock(authority.store->write_mutex());
    authority.store->publish(FloorMap{{FloorKey{authority.config.owner_org, floored}, 3}});
  }
  const std::string a = hex_encode(floored.span());
  const std::string b = hex_encode(unfloored.span());
  using nlohmann::json;
  const json issued = json::array({
      json{{"subject", a}, {"approved_generation", 3}},   // at the floor
      json{{"subject", a}, {"approved_generation", 2}},   // below it
      json{{"subject", a}, {"approved_generation", -1}},  // not unsigned
      json{{"subject", a}},                               // no generation
      json{{"subject", b}, {"approved_generation", 0}},   // no floor recorded
      json{{"subject", a.substr(2)}},                     // 31 bytes: skipped
      json{{"subject", 7}},                               // not text: skipped
      json("not an object"),                              // skipped
  });
  // With floor 3 for the first subject, generation 3 is admissible and 2 is revoked; a missing or
  // negative generation keeps its row as unknown. No recorded floor counts as 0, so generation 0
  // passes. An unusable subject drops the row, so eight items give five rows, in input order.
  const json rows = floor_standing_rows(issued, &authority, true);
  const std::vector<std::tuple<std::string, uint32_t, std::string>> want = {
      {a, 3, "admissible_here"}, {a, 3, "revoked_here"}, {a, 3, "unknown_generation"},
      {a, 3, "unknown_generation"}, {b, 0, "admissible_here"}};
  ASSERT_EQ(rows.size(), want.size()) << rows.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rows[i]["subject"], std::get<0>(want[i])) << i;
    EXPECT_EQ(rows[i]["floor_here"], std::get<1>(want[i])) << i;
    EXPECT_EQ(rows[i]["standing"], std::get<2>(want[i])) << i;
  }
  // Another org's request, or no adopted authority: no rows.
  EXPECT_TRUE(floor_standing_rows(issued, &authority, false).empty());
  EXPECT_TRUE(floor_standing_rows(issued, nullptr, true).empty());
  // The subject walk steps over what is not usable and stops at the end.
  size_t at = 5;
  // Items 5, 6 and 7 have no usable subject, so the walk from 5 ends with the index at 8, the
  // array's size.
  EXPECT_FALSE(next_subject_key(issued, at).has_value());
  EXPECT_EQ(at, issued.size());
  at = 1;
  // On a hit the index stays on the item found. A caller that wants the next subject must advance
  // it first, or it gets the same one again.
  EXPECT_EQ(next_subject_key(issued, at), floored);
  EXPECT_EQ(at, 1u);
}

TEST(AdmissionInForce, OnlyOnTheCurrentSessionAndGenerationBeforeItsExpiry) {
  SubnetAdmissionRecord r;
  r.session = 7;
  r.context_generation = 3;
  r.not_after = 1'000;
  struct Case {
    const char* name;
    SessionId session;
    uint64_t generation;
    uint64_t now;
    bool in_force;
  } cases[] = {
      {"current", 7, 3, 999, true},
      {"expired this second", 7, 3, 1'000, false},
      {"expired a second ago", 7, 3, 1'001, false},
      {"another session of the peer", 8, 3, 999, false},
      {"a newer admission context", 7, 4, 999, false},
      {"an older admission context", 7, 2, 999, false},
  };
  // Session and context generation must both equal the record's, so 2 and 4 both fail against 3.
  // not_after is the first second at which the admission is over: 999 is in force, 1,000 is not.
  for (const Case& c : cases) EXPECT_EQ(admission_in_force(r, c.session, c.generation, c.now), c.in_force) << c.name;
}

}  // namespace
}  // namespace node_observations_test
}  // namespace zev
