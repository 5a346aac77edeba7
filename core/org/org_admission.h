// The provider's decision on one call to an org-protected service: the
// caller proves in its "zez-org-admission" header that it is a current
// member of an org, acts for it under a dispatcher grant and, for a service
// of another org, holds a capability grant of the provider's org. A slot is
// reserved first, the proof is verified without a lock, and the call is
// committed only when the authority it was checked against still holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/org/admission_replay_cache.h"
#include "core/org/authority_directory.h"
#include "core/org/org_admission_proof.h"
#include "core/rpc/active_call_counters.h"
#include "core/rpc/failed_admission_budget.h"
#include "core/rpc/org_admission_refusal.h"
#include "platform/clock.h"
#include "wire/shared_bytes.h"

namespace zev {

// A registration's protection, fixed when it is registered.
struct OrgProtection {
  enum class Mode : uint8_t {
    None = 0,
    OwnOrg = 1,   // members of the provider's own org, without capability grants
    Granted = 2,  // members of an org holding a capability grant of the provider's org
  };
  struct SubnetBinding {
    ByteArray<32> authority{};
    uint32_t subnet = 0;
    uint32_t topology_epoch = 0;
  };
  Mode mode = Mode::None;
  std::optional<SubnetBinding> subnet_binding;
  // A last policy check over the verified proof; empty accepts.
  std::function<bool(const OrgAdmissionProof&)> accept;
};

// The time of one admission, read once.
struct AdmissionClock {
  uint64_t now_unix_ns = 0;  // saturating; 0 before the epoch
  Instant now;               // monotonic

  static AdmissionClock read(const Clock& clock);
};

// What admission uses of the node.
struct OrgAdmissionNode {
  std::shared_ptr<ActiveCallCounters> counters;
  std::shared_ptr<FailedAdmissionBudget> failed_admissions;
  std::shared_ptr<AdmissionReplayCache> replay;
  EntityId own_entity;
  // The org authority installed in the node; none refuses every call.
  std::function<NodeAuthorityHandle()> installed_authority;
};

struct OrgAdmissionInput {
  SharedBytes payload;  // the REQUEST event; the request starts at byte 32
  uint64_t call_id = 0;
  EntityId caller;       // pinned for the delivering peer
  std::string_view service;
  uint64_t registration_id = 0;
  const OrgProtection* protection = nullptr;  // none: not protected
  AdmissionClock clock;
  SessionIncarnation binding;  // the delivering peer and the frame's session
  bool binding_holds = false;  // that session is the peer's current one
};

// An admitted call holds its reservation, attached to its org, until it is
// opened or released.
struct AdmittedOrgCall {
  std::shared_ptr<const OrgAdmissionFacts> facts;
  std::shared_ptr<ActiveCallCounters> counters;
  ActiveCallKey key;
  uint64_t ticket = 0;
};

struct OrgAdmissionDenial {
  bool throttled = false;  // the peer's failed-admission budget is spent
  OrgAdmissionRefusal refusal = OrgAdmissionRefusal::NotOrgProtected;

  uint8_t value() const { return throttled ? kAdmissionThrottled : static_cast<uint8_t>(refusal); }
  uint8_t reason_byte() const {
    return throttled ? kThrottledReasonByte : ::zev::reason_byte(refusal);
  }
};

Result<AdmittedOrgCall, OrgAdmissionDenial> admit_org_request(const OrgAdmissionNode& node,
                                                              const OrgAdmissionInput& in);

}  // namespace zev
