// Registrations held for an organization: the frame's shape (form 4 must
// name exactly its provider), then the sender's membership certificate
// against this node's authority: the sender is the member, the org is ours,
// the certificate is valid now within the skew allowance and not below its
// revocation floor, and the interest is scoped to our org's audience. Pure
// functions of a snapshot of the authority; the intake re-validates the
// snapshot before it writes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/org/floor_map.h"
#include "core/org/org_authority_error.h"
#include "core/sensing/registration_check.h"
#include "core/sensing/sensing_frame.h"
#include "platform/result.h"

namespace zev {

struct OrgRegistration {
  enum class Addressing : uint8_t { Leader, Provider };
  Addressing addressing = Addressing::Provider;
  NodeId node = 0;  // the consumer (leader-addressed) or the provider
  WideDuration interval;
  WideDuration ttl;
  SensingInterest interest;
  const OrgMembershipCert* membership = nullptr;  // the frame's
};

struct OrgRegistrationRefusal {
  enum class Kind : uint8_t {
    NotOrgRegistration,
    Semantic,
    SelectorTargetMismatch,
    SenderMemberMismatch,
    ConsumerBindingMismatch,
    MissingAuthority,
    ForeignOrg,
    CertInvalid,
    BelowFloor,
    AudienceMismatch,
  };
  static constexpr size_t kKinds = 10;

  Kind kind = Kind::NotOrgRegistration;
  RegistrationCheckError semantic;                       // Semantic
  OrgAuthorityError cert = OrgAuthorityError::Expired;  // CertInvalid

  // The variant name; Semantic and CertInvalid show their payload.
  std::string debug() const;
};

// One counter per refusal kind.
struct OrgRegistrationCounters {
  std::array<std::atomic<uint64_t>, OrgRegistrationRefusal::kKinds> refusals{};
  uint64_t count(OrgRegistrationRefusal::Kind k) const {
    return refusals[static_cast<size_t>(k)].load(std::memory_order_relaxed);
  }
};

// What the checks read of this node's adopted authority.
struct OrgAuthorityInputs {
  bool adopted = false;
  OrgId org{};
  uint64_t skew_secs = 0;
};

Result<OrgRegistration, OrgRegistrationRefusal> check_org_shape(const SensingFrame& frame,
                                                                RegistrationCheckCounters& check_counters,
                                                                OrgRegistrationCounters& counters);

// The admitted registration's org id, or the first refusal.
Result<OrgId, OrgRegistrationRefusal> check_org_registration(const OrgRegistration& r, NodeId sender,
                                                             const EntityId& sender_pinned,
                                                             const OrgAuthorityInputs& authority,
                                                             const FloorMap& floors, uint64_t unix_now,
                                                             OrgRegistrationCounters& counters);

}  // namespace zev
