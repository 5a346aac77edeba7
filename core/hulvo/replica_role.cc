/*
 * Decides which role moves a replicated channel may make and on which signal, and turns roles,
 * signals and refusals into text. check_transition() takes the current role, the wanted one and
 * the signal; it settles a close first and looks the rest up in a constant table. A refusal comes
 * back as a TransitionError, whose debug() builds its text from the two name functions. Nothing
 * here changes at run time, so calls need no lock and no order.
 */
#include "core/hulvo/replica_role.h"

#include <initializer_list>

namespace zev {

std::string_view role_name(ReplicaRole r) {
  switch (r) {
    case ReplicaRole::Leader: return "Leader";
    case ReplicaRole::Replica: return "Replica";
    case ReplicaRole::Candidate: return "Candidate";
    case ReplicaRole::Idle: return "Idle";
  }
  return "?";
}

std::string_view signal_name(ReplicationSignal s) {
  switch (s) {
    case ReplicationSignal::CapabilitySelected: return "CapabilitySelected";
    case ReplicationSignal::MissedHeartbeats: return "MissedHeartbeats";
    case ReplicationSignal::ElectionWon: return "ElectionWon";
    case ReplicationSignal::ElectionLost: return "ElectionLost";
    case ReplicationSignal::GracefulRelinquish: return "GracefulRelinquish";
    case ReplicationSignal::DiskPressureWithdraw: return "DiskPressureWithdraw";
    case ReplicationSignal::LeaderDiskPressureWithdraw: return "LeaderDiskPressureWithdraw";
    case ReplicationSignal::CandidateDiskPressureWithdraw: return "CandidateDiskPressureWithdraw";
    case ReplicationSignal::ChannelClose: return "ChannelClose";
    case ReplicationSignal::PeerLeaderObserved: return "PeerLeaderObserved";
    case ReplicationSignal::PlacementDeselected: return "PlacementDeselected";
  }
  return "?";
}

// The enum's values are 0 to 3, so the bound keeps the cast from making a role the switches do not
// know; a fifth role has to raise it.
std::optional<ReplicaRole> role_from_code(uint8_t code) {
  if (code > 3) return std::nullopt;
  return static_cast<ReplicaRole>(code);
}

std::string TransitionError::debug() const {
  std::string out = kind == Kind::SignalMismatch ? "SignalMismatch { " : "InvalidPair { ";
  out += "from: " + std::string(role_name(from)) + ", to: " + std::string(role_name(to));
  if (kind == Kind::SignalMismatch) out += ", signal: " + std::string(signal_name(signal));
  return out + " }";
}

namespace {

using R = ReplicaRole;
using S = ReplicationSignal;

struct Row {
  R from, to;
  std::initializer_list<S> signals;
};

// One row per pair: the search ends at the first row whose pair matches, so a second row for the
// same pair would not be read.
const Row kRows[] = {
    {R::Idle, R::Replica, {S::CapabilitySelected}},
    {R::Replica, R::Candidate, {S::MissedHeartbeats}},
    {R::Replica, R::Idle, {S::DiskPressureWithdraw, S::PlacementDeselected}},
    {R::Candidate, R::Leader, {S::ElectionWon}},
    {R::Candidate, R::Replica, {S::ElectionLost}},
    {R::Candidate, R::Idle, {S::CandidateDiskPressureWithdraw, S::PlacementDeselected}},
    {R::Leader, R::Replica, {S::PeerLeaderObserved}},
    {R::Leader, R::Idle, {S::GracefulRelinquish, S::LeaderDiskPressureWithdraw, S::PlacementDeselected}},
    {R::Idle, R::Idle, {S::ChannelClose}},
};

}  // namespace

Result<RoleTransition, TransitionError> check_transition(ReplicaRole from, ReplicaRole to,
                                                         ReplicationSignal signal) {
  // A close is accepted from every role, before the table is read; from Idle it is marked as a
  // no-op.
  if (to == R::Idle && signal == S::ChannelClose) {
    return RoleTransition{from, to, signal, from == R::Idle};
  }
  for (const Row& row : kRows) {
    if (row.from != from || row.to != to) continue;
    for (S s : row.signals) {
      if (s == signal) return RoleTransition{from, to, signal, false};
    }
    // The pair exists, but not for this signal: Replica to Candidate on ElectionWon ends here,
    // while Replica to Leader matches no row and becomes InvalidPair.
    return err(TransitionError{TransitionError::Kind::SignalMismatch, from, to, signal});
  }
  return err(TransitionError{TransitionError::Kind::InvalidPair, from, to, signal});
}

}  // namespace zev
