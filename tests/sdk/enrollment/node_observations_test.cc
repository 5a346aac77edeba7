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

}  // namespace
}  // namespace zev
