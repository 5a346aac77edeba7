// A node's in-memory subnet floors: the highest revocation floor per
// (authority, scope, topology epoch), the subject floors per subject, and a
// per-authority epoch that moves whenever a revocation floor rises. Floors
// and revisions only rise; entries are never removed.
#pragma once

#include <cstdint>
#include <tuple>

#include "core/subnet/subnet_control_fact.h"
#include "core/zori/config.h"
#include "core/zori/subnet_error.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/sharded_map.h"

namespace zev {

// (authority, scope value, topology epoch)
using SubnetFloorKey = std::tuple<ByteArray<32>, uint32_t, uint32_t>;
// (authority, scope value, topology epoch, subject)
using SubjectFloorKey = std::tuple<ByteArray<32>, uint32_t, uint32_t, ByteArray<32>>;

struct RevocationFloorEntry {
  uint64_t revision = 0;
  uint32_t minimum_generation = 0;
  friend bool operator==(const RevocationFloorEntry&, const RevocationFloorEntry&) = default;
};

struct SubjectFloorEntry {
  uint64_t revision = 0;
  uint32_t attach = 0;
  uint32_t route = 0;
  uint32_t export_floor = 0;
  friend bool operator==(const SubjectFloorEntry&, const SubjectFloorEntry&) = default;
};

using SubnetFloorTable = ShardedMap<SubnetFloorKey, RevocationFloorEntry>;
using SubjectFloorTable = ShardedMap<SubjectFloorKey, SubjectFloorEntry>;

struct SubnetFloorState {
  SubnetFloorTable floors;
  SubjectFloorTable subject_floors;
  ShardedMap<ByteArray<32>, uint64_t> auth_epochs;

  // 0 for an authority whose floor never rose.
  uint64_t subnet_auth_epoch(const ByteArray<32>& authority) const;
};

// Both check, in order: the fact's authority is the entry's
// (wrong_authority), the entry has root keys (unknown_authority), the signer
// is one of them (issuer_not_authorized), the signature verifies
// (invalid_signature). No clock check: issued_at is carried, not enforced.
// True when a floor rose.
Result<bool, SubnetError> apply_revocation_floor(SubnetFloorState& state,
                                                 const SubnetControlFact::RevocationFloor& fact,
                                                 const SubnetAuthorityConfig& authority);
Result<bool, SubnetError> apply_subject_floor(SubnetFloorState& state,
                                              const SubnetControlFact::SubjectFloor& fact,
                                              const SubnetAuthorityConfig& authority);

}  // namespace zev
