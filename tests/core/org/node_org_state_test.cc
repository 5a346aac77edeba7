/*
 * Checks the counters behind a node's org state at the top of their range, where they must stick
 * at UINT64_MAX and not wrap to a value used before. The last test shows how the node state uses
 * one of them: stamping needs an installed authority first, and each success advances the
 * generation by one.
 */
#include "core/org/node_org_state.h"

#include <gtest/gtest.h>

#include "platform/log_capture.h"

namespace zev {
namespace {

constexpr std::string_view kCounterExhausted =
    "org authority: identity counter space exhausted; every stamp reading it now fails closed "
    "rather than reusing an identity";
constexpr std::string_view kEpochExhausted =
    "org routing: authority epoch space exhausted; routing is fenced rather than reusing an "
    "authority identity";

TEST(IdentityCounter, NeverReusesAStampAndLogsExhaustionOnce) {
  // The error is logged on the step that arrives at UINT64_MAX. From UINT64_MAX - 2, one bump logs
  // nothing and the second logs once; a counter that starts at the maximum has no such step, so
  // three bumps stay silent.
  struct Case {
    uint64_t start;
    int bumps;
    uint64_t after;
    size_t logged;
  } cases[] = {
      {0, 1, 1, 0},
      {UINT64_MAX - 2, 1, UINT64_MAX - 1, 0},
      {UINT64_MAX - 2, 2, UINT64_MAX, 1},
      {UINT64_MAX - 1, 5, UINT64_MAX, 1},
      {UINT64_MAX, 3, UINT64_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    LogCapture log;
    IdentityCounter counter("org_install_generation");
    counter.set_for_testing(c.start);
    for (int i = 0; i < c.bumps; ++i) counter.bump();
    EXPECT_EQ(counter.value(), c.after);
    EXPECT_EQ(log.count(kCounterExhausted), c.logged);
    for (const CapturedLog& r : log.records()) {
      if (r.message == kCounterExhausted) {
        EXPECT_EQ(r.level, LogLevel::Error);
        EXPECT_EQ(r.field("counter"), "org_install_generation");
      }
    }
  }
}

TEST(AuthorityEpochCell, BumpsToTheLastValueThenReportsExhaustionOnce) {
  AuthorityEpochCell cell;
  EXPECT_EQ(cell.value(), 1u);
  EXPECT_EQ(cell.bump(), EpochBump::Bumped);
  EXPECT_EQ(cell.value(), 2u);

  LogCapture log;
  // Unlike IdentityCounter, the step onto UINT64_MAX still counts as Bumped and logs nothing. The
  // bump after it finds no value left, logs and returns ExhaustedNow; later ones return
  // AlreadyExhausted without logging again.
  cell.epoch.store(UINT64_MAX - 1);
  EXPECT_EQ(cell.bump(), EpochBump::Bumped);
  EXPECT_EQ(cell.value(), UINT64_MAX);
  EXPECT_EQ(log.count(kEpochExhausted), 0u);
  EXPECT_EQ(cell.bump(), EpochBump::ExhaustedNow);
  EXPECT_EQ(cell.bump(), EpochBump::AlreadyExhausted);
  EXPECT_EQ(cell.bump(), EpochBump::AlreadyExhausted);
  EXPECT_EQ(cell.value(), UINT64_MAX);
  EXPECT_EQ(log.count(kEpochExhausted), 1u);
}

TEST(NodeOrgState, StampingNeedsAnInstalledAuthorityAndChangesNothingWithout) {
  NodeOrgState org;
  // The refusal must come before any side effect: the emission flag stays false and the generation
  // stays 0, so the first successful stamp below gives 1.
  auto r = org.stamp_emission_generation();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, NodeAuthorityError::Kind::NoInstalledAuthority);
  EXPECT_FALSE(org.owner_cert_emission());
  EXPECT_EQ(org.emission_generation.value(), 0u);

  org.set_installed_authority(std::make_shared<const NodeAuthority>());
  ASSERT_TRUE(org.stamp_emission_generation().ok());
  EXPECT_TRUE(org.owner_cert_emission());
  EXPECT_EQ(org.emission_generation.value(), 1u);
  ASSERT_TRUE(org.stamp_emission_generation().ok());
  EXPECT_EQ(org.emission_generation.value(), 2u);

  // An exhausted counter stays exhausted; the stamp itself does not fail.
  org.emission_generation.set_for_testing(UINT64_MAX);
  ASSERT_TRUE(org.stamp_emission_generation().ok());
  EXPECT_EQ(org.emission_generation.value(), UINT64_MAX);
}

}  // namespace
}  // namespace zev
