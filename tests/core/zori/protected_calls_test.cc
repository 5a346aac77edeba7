/*
 * Checks that a retired incarnation accepts no new call, that a forgotten call ends without its
 * callback, and that retiring an incarnation runs the callback of a call still registered on it
 * once.
 */
#include "core/zori/protected_calls.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(ProtectedCallRegistry, ARetiredIncarnationTakesNoCallAndForgettingRunsNoCallback) {
  ProtectedCallRegistry r;
  const SessionIncarnation live{1, 10, std::nullopt};
  const SessionIncarnation old{1, 9, std::nullopt};
  r.retire_previous(old);
  int ended = 0;
  EXPECT_FALSE(r.try_register_call(old, [&](CallEndReason) { ++ended; }));
  auto id = r.try_register_call(live, [&](CallEndReason) { ++ended; });
  ASSERT_TRUE(id);
  EXPECT_TRUE(r.is_active(*id));
  r.forget(*id);
  EXPECT_FALSE(r.is_active(*id));
  // The only call of this incarnation was forgotten, so the count stays 0.
  r.retire_previous(live);
  EXPECT_EQ(ended, 0);
  auto second = r.try_register_call({2, 20, std::nullopt}, [&](CallEndReason) { ++ended; });
  r.retire_previous({2, 20, std::nullopt});
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(r.is_active(*second));
}

}  // namespace
}  // namespace zev
