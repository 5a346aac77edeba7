// What this node does for one replicated channel, the signals that change
// it, and the table of allowed moves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zev {

// Codes travel in heartbeats.
enum class ReplicaRole : uint8_t { Leader = 0, Replica = 1, Candidate = 2, Idle = 3 };

enum class ReplicationSignal : uint8_t {
  CapabilitySelected = 0,
  MissedHeartbeats = 1,
  ElectionWon = 2,
  ElectionLost = 3,
  GracefulRelinquish = 4,
  DiskPressureWithdraw = 5,
  LeaderDiskPressureWithdraw = 6,
  CandidateDiskPressureWithdraw = 7,
  ChannelClose = 8,
  PeerLeaderObserved = 9,
  PlacementDeselected = 10,
};
inline constexpr uint8_t kSignalCount = 11;

std::string_view role_name(ReplicaRole r);
std::string_view signal_name(ReplicationSignal s);
std::optional<ReplicaRole> role_from_code(uint8_t code);

struct TransitionError {
  enum class Kind : uint8_t { SignalMismatch, InvalidPair };
  Kind kind = Kind::InvalidPair;
  ReplicaRole from = ReplicaRole::Idle;
  ReplicaRole to = ReplicaRole::Idle;
  ReplicationSignal signal = ReplicationSignal::ChannelClose;  // SignalMismatch

  // "SignalMismatch { from: Replica, to: Candidate, signal: ElectionWon }".
  std::string debug() const;
  std::string message() const { return debug(); }
  friend bool operator==(const TransitionError&, const TransitionError&) = default;
};

struct RoleTransition {
  ReplicaRole from = ReplicaRole::Idle;
  ReplicaRole to = ReplicaRole::Idle;
  ReplicationSignal signal = ReplicationSignal::ChannelClose;
  bool noop = false;  // Idle to Idle on ChannelClose: nothing changes
  friend bool operator==(const RoleTransition&, const RoleTransition&) = default;
};

// Checks a move against the table.
Result<RoleTransition, TransitionError> check_transition(ReplicaRole from, ReplicaRole to,
                                                         ReplicationSignal signal);

}  // namespace zev
