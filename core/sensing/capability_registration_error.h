// The refusals of a leader's intake of a consumer's registration.
#pragma once

#include <cstdint>
#include <string>

#include "core/identity/entity.h"
#include "core/sensing/sensing_values.h"

namespace zev {

// The default kind is a real refusal, not a neutral value, so a ScopeError inside another error
// says nothing unless that error's own kind is Scope.
struct ScopeError {
  enum class Kind : uint8_t { WireClaimedRootUnbacked = 0, CrossRoot = 1, AudienceRootMismatch = 2 };
  Kind kind = Kind::WireClaimedRootUnbacked;

  std::string message() const;
  friend bool operator==(const ScopeError&, const ScopeError&) = default;
};

// A flat record in which kind decides which of the other fields count. The factories fill the
// fields by position, so adding or reordering a field means changing them too. They leave unused
// fields at fixed defaults, which lets the memberwise equality compare two errors by their
// meaningful parts.
struct CapabilityRegistrationError {
  enum class Kind : uint8_t {
    SelectorOverflow,
    NoBranchAdmitted,
    QuorumOverFanout,
    AuthorityMismatch,
    NonCapabilityLeg,
    NotLeaderAddressed,
    ConsumerNotOrigin,
    Constraints,
    InterestDigestMismatch,
    Scope,
  };
  Kind kind = Kind::NoBranchAdmitted;
  uint64_t found = 0;  // SelectorOverflow: matched; QuorumOverFanout: quorum
  uint64_t cap = 0;
  NodeId consumer = 0;  // ConsumerNotOrigin
  NodeId origin = 0;
  SensingConstraintsError constraints;  // Constraints
  ScopeError scope;                     // Scope

  static CapabilityRegistrationError selector_overflow(uint64_t matched, uint64_t cap) {
    return {Kind::SelectorOverflow, matched, cap, 0, 0, {}};
  }
  static CapabilityRegistrationError quorum_over_fanout(uint64_t quorum, uint64_t cap) {
    return {Kind::QuorumOverFanout, quorum, cap, 0, 0, {}};
  }
  // Suits kinds that carry no detail; a kind whose message prints numbers or node ids would show
  // zeros.
  static CapabilityRegistrationError of(Kind kind) { return {kind, 0, 0, 0, 0, {}}; }
  static CapabilityRegistrationError consumer_not_origin(NodeId consumer, NodeId origin) {
    return {Kind::ConsumerNotOrigin, 0, 0, consumer, origin, {}};
  }
  static CapabilityRegistrationError of_constraints(SensingConstraintsError e) {
    return {Kind::Constraints, 0, 0, 0, 0, e};
  }
  // The empty braces default the constraints so that the last position, scope, can be reached.
  static CapabilityRegistrationError of_scope(ScopeError e) { return {Kind::Scope, 0, 0, 0, 0, {}, e}; }

  std::string message() const;

  friend bool operator==(const CapabilityRegistrationError&, const CapabilityRegistrationError&) = default;
};

}  // namespace zev
