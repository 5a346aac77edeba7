#include "core/subnet/admission_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zev {
namespace {

constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min() + 1;  // min is "never swept"
constexpr int64_t kLatest = std::numeric_limits<int64_t>::max();
constexpr int64_t kSec = 1'000'000'000;

Instant at(int64_t ns) { return Instant(Duration(ns)); }

// A full table asked for one more peer sweeps at most once a second and only
// frees what is at least 30 s old, at every instant a clock can report.
TEST(SubnetChallengeTable, FullTableSweepsAcrossTheWholeClockRange) {
  struct Step {
    int64_t now_ns;
    SubnetChallengeTable::Issue expect;
    uint64_t sweeps;
  };
  struct Case {
    const char* name;
    int64_t filled_ns;
    std::vector<Step> steps;
  };
  using enum SubnetChallengeTable::Issue;
  const Case cases[] = {
      {"first sweep at the latest instant", 0, {{kLatest, Issued, 1}}},
      {"earliest instant, then the latest",
       kEarliest,
       {{kEarliest, Full, 1}, {kLatest, Issued, 2}}},
      {"a clock behind the last sweep does not sweep", kLatest,
       {{kLatest, Full, 1}, {kEarliest, Full, 1}}},
      {"a second between sweeps, to the nanosecond",
       100 * kSec,
       {{100 * kSec, Full, 1},
        {101 * kSec - 1, Full, 1},
        {101 * kSec, Full, 2},
        {130 * kSec - 1, Full, 3},  // still young
        {131 * kSec, Issued, 4}}},
      {"thirty seconds old is gone", 0, {{30 * kSec, Issued, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubnetChallengeTable table;
    for (NodeId peer = 1; peer <= kChallengePeers; ++peer) {
      ASSERT_EQ(table.issue(peer, ByteArray<32>{}, 1, at(c.filled_ns)), Issued);
    }
    NodeId late = kChallengePeers;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.now_ns);
      EXPECT_EQ(table.issue(++late, ByteArray<32>{}, 1, at(s.now_ns)), s.expect);
      EXPECT_EQ(table.sweeps(), s.sweeps);
      EXPECT_EQ(table.peers(), s.expect == Issued ? 1u : kChallengePeers);
    }
  }
}

}  // namespace
}  // namespace zev
