// Accepting floors on a running node: facts from the subnet control channel
// and subject floors from floor-status requests. Raising a floor and
// dropping the admissions it refuses happen at once, whatever the disk
// says; persisting follows, in acceptance order.
#pragma once

#include <cstdint>
#include <string>

#include "core/subnet/subnet_control_fact.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/subnet_error.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "wire/packet.h"

namespace zev {

enum class FloorPersist : uint8_t {
  Wait,   // append and report its outcome (callers on the blocking pool)
  Later,  // queue the append on the store's pool; a failure is logged
};

// The admissions of `authority` verified under an older subnet_auth_epoch
// than `epoch`, removed; how many.
size_t drop_stale_admissions(SubnetAdmissionTable& admissions, const ByteArray<32>& authority,
                             uint64_t epoch);

// Decodes, checks and applies one fact from the control channel and logs
// the result ("subnet: control fact applied from channel" when state
// changed, DEBUG "subnet: control-channel bytes rejected (inert)" when
// refused). True when state changed.
Result<bool, SubnetError> apply_subnet_control_fact(SubnetNodeState& node, NodeId from_node,
                                                    ByteSpan bytes, uint64_t now_secs);

// The fact's authority entry (unknown_authority), then SubjectFloor::accept.
Result<bool, SubnetError> apply_floor_status_fact(SubnetNodeState& node,
                                                  const SubnetControlFact::SubjectFloor& fact,
                                                  FloorPersist persist);

}  // namespace zev
