/*
 * Runs check_transition over each combination of role, target and signal and compares the answer
 * with a table written out by hand. A listed triple must succeed, a listed pair with another
 * signal must give SignalMismatch, and an unlisted pair must give InvalidPair. A second test fixes
 * the printed errors and the role codes.
 */
#include "core/hulvo/replica_role.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace zev {
namespace {

using R = ReplicaRole;
using S = ReplicationSignal;

// Every allowed move; everything else is refused.
const std::set<std::tuple<R, R, S>> kAllowed = {
    {R::Idle, R::Replica, S::CapabilitySelected},
    {R::Replica, R::Candidate, S::MissedHeartbeats},
    {R::Replica, R::Idle, S::DiskPressureWithdraw},
    {R::Replica, R::Idle, S::PlacementDeselected},
    {R::Candidate, R::Leader, S::ElectionWon},
    {R::Candidate, R::Replica, S::ElectionLost},
    {R::Candidate, R::Idle, S::CandidateDiskPressureWithdraw},
    {R::Candidate, R::Idle, S::PlacementDeselected},
    {R::Leader, R::Replica, S::PeerLeaderObserved},
    {R::Leader, R::Idle, S::GracefulRelinquish},
    {R::Leader, R::Idle, S::LeaderDiskPressureWithdraw},
    {R::Leader, R::Idle, S::PlacementDeselected},
    {R::Idle, R::Idle, S::ChannelClose},
    {R::Replica, R::Idle, S::ChannelClose},
    {R::Candidate, R::Idle, S::ChannelClose},
    {R::Leader, R::Idle, S::ChannelClose},
};

// Pairs some signal allows: a wrong signal there is SignalMismatch.
bool pair_is_row(R from, R to) {
  // The signal is ignored here: Replica to Candidate is a row through MissedHeartbeats, so with
  // ElectionWon it is a mismatch, while Replica to Leader is no row under any signal.
  for (const auto& [f, t, s] : kAllowed) {
    if (f == from && t == to) return true;
  }
  return false;
}

TEST(ReplicaRole, EveryRoleSignalAndTargetMeetsTheTable) {
  const R roles[] = {R::Leader, R::Replica, R::Candidate, R::Idle};
  int checked = 0;
  for (R from : roles) {
    for (R to : roles) {
      for (uint8_t code = 0; code < kSignalCount; ++code) {
        // The cast relies on signal codes running from 0 to kSignalCount - 1 without gaps.
        const auto sig = static_cast<S>(code);
        SCOPED_TRACE(std::string(role_name(from)) + " -> " + std::string(role_name(to)) + " on " +
                     std::string(signal_name(sig)));
        auto r = check_transition(from, to, sig);
        ++checked;
        if (kAllowed.contains({from, to, sig})) {
          ASSERT_TRUE(r.ok()) << r.error().debug();
          // The last field is true just for Idle to Idle, which ChannelClose allows: closing an
          // idle channel succeeds but changes no role.
          EXPECT_EQ(*r, (RoleTransition{from, to, sig, from == R::Idle && to == R::Idle}));
        } else if (pair_is_row(from, to)) {
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(r.error(), (TransitionError{TransitionError::Kind::SignalMismatch, from, to, sig}));
        } else {
          ASSERT_FALSE(r.ok());
          // Compared field by field without the signal, because the pair is refused whatever the
          // signal is.
          EXPECT_EQ(r.error().kind, TransitionError::Kind::InvalidPair);
          EXPECT_EQ(r.error().from, from);
          EXPECT_EQ(r.error().to, to);
        }
      }
    }
  }
  // That makes 176 checks. A new signal changes the count and fails here, a reminder to extend the
  // table.
  EXPECT_EQ(checked, 4 * 4 * 11);
}

TEST(ReplicaRole, PrintedForms) {
  EXPECT_EQ(check_transition(R::Replica, R::Candidate, S::ElectionWon).error().debug(),
            "SignalMismatch { from: Replica, to: Candidate, signal: ElectionWon }");
  EXPECT_EQ(check_transition(R::Replica, R::Leader, S::ElectionWon).error().debug(),
            "InvalidPair { from: Replica, to: Leader }");
  // Idle to Idle is a listed pair thanks to ChannelClose, so another signal gives a mismatch and
  // not an invalid pair.
  EXPECT_EQ(check_transition(R::Idle, R::Idle, S::CapabilitySelected).error().debug(),
            "SignalMismatch { from: Idle, to: Idle, signal: CapabilitySelected }");
  EXPECT_EQ(signal_name(S::CandidateDiskPressureWithdraw), "CandidateDiskPressureWithdraw");
  // A code past the four roles must give an empty result, not a cast to an unknown role.
  EXPECT_FALSE(role_from_code(4));
  EXPECT_EQ(role_from_code(2), R::Candidate);
}

}  // namespace
}  // namespace zev
