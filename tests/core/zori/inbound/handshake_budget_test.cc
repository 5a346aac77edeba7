#include "core/zori/inbound/handshake_budget.h"

#include <gtest/gtest.h>

namespace zev {
namespace handshake_budget_test {
namespace {

using std::chrono::milliseconds;

// Four a second: a full second's worth at the start, one more for each
// quarter second that passes, and never more than a second's worth saved.
TEST(HandshakeWorkBudget, RefillsOnTheClockUpToOneSecond) {
  HandshakeWorkBudget budget(4);
  const Instant t0 = Instant{} + std::chrono::hours(1);
  struct Step {
    const char* name;
    milliseconds at;
    int taken;  // of as many tries as it takes to be refused
  };
  const Step steps[] = {
      {"full at the start", milliseconds(0), 4},
      {"spent", milliseconds(0), 0},
      {"not yet a quarter second", milliseconds(249), 0},
      {"a quarter second", milliseconds(250), 1},
      {"the clock going back gives nothing", milliseconds(100), 0},
      {"half a second more", milliseconds(750), 2},
      {"ten seconds saved are one second's worth", milliseconds(10750), 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    int taken = 0;
    while (taken < 100 && budget.try_take(t0 + s.at)) ++taken;
    EXPECT_EQ(taken, s.taken);
  }
}

}  // namespace
}  // namespace handshake_budget_test
}  // namespace zev
