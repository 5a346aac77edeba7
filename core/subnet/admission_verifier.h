// The verifier side of subnet admission: challenges for session peers,
// presentations checked cheapest first, one admission record per peer.
#pragma once

#include <cstdint>
#include <optional>

#include "core/identity/entity.h"
#include "core/subnet/admission_leg.h"
#include "core/subnet/subnet_state.h"
#include "platform/clock.h"
#include "wire/packet.h"

namespace zev {

// What the verifier needs of the node it runs in.
class SubnetVerifierHost {
 public:
  virtual ~SubnetVerifierHost() = default;
  // The peer's current session; nothing for a node that is not a peer.
  virtual std::optional<SessionId> peer_session(NodeId peer) = 0;
  virtual Instant mono_now() = 0;
  virtual uint64_t wall_now_secs() = 0;
  // Under the node's install lock: false when `peer` is pinned to another
  // entity; else pins it to `subject` (if it was not) and records `session`
  // as its admitted session, stepping org routing for a new pin.
  virtual bool pin_admitted(NodeId peer, const EntityId& subject, SessionId session) = 0;
  // The context generation new admissions are stamped with.
  virtual uint64_t context_generation() { return 0; }
};

// The reply to one request leg (kinds 1, 3, 5); nothing for a reply leg.
SubnetAdmissionLeg handle_subnet_admission_request(const SubnetAdmissionLeg& request, NodeId from,
                                                   const EntityId& own, SubnetNodeState& state,
                                                   SubnetVerifierHost& host);

// Refusals a peer earns by what it signed or claimed, not by retries or by
// this node's state: invalid_signature, wrong_subject, identity_pin_conflict.
bool admission_refusal_counts(uint8_t code);

}  // namespace zev
