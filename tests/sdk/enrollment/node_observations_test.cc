// What a node makes of the parts of a carried request that it reads itself.
// The operations and services are exercised with real nodes in the CLI's
// process tests.
#include "sdk/enrollment/node_observations.h"

#include <gtest/gtest.h>

namespace zev {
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
  for (const Case& c : cases) EXPECT_EQ(observation_wait_ms(c.request), c.wait_ms) << c.request;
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
  for (const Case& c : cases) EXPECT_EQ(admission_in_force(r, c.session, c.generation, c.now), c.in_force) << c.name;
}

}  // namespace
}  // namespace zev
