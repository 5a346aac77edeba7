// Whether a trusted subnet authority stands behind a presented credential
// set, and the floor readings admission and floor acceptance share.
#pragma once

#include <cstdint>

#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "core/subnet/floor_tables.h"
#include "core/subnet/subnet_credentials.h"
#include "core/zori/config.h"
#include "core/zori/subnet_error.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint64_t kSubnetClockSlackSecs = 60;

struct VerifiedSubnetCredential {
  EntityId authority;
  EntityId subject;
  ByteArray<32> credential_digest{};
  uint64_t not_after = 0;
  uint64_t auth_epoch = 0;
  SubnetId scope;
  uint32_t topology_epoch = 0;
  uint32_t generation = 0;
  uint8_t rights = 0;

  friend bool operator==(const VerifiedSubnetCredential&,
                         const VerifiedSubnetCredential&) = default;
};

// Cheap id and epoch checks first, signatures next, floor lookups last;
// each lookup takes one shard lock on its own.
Result<VerifiedSubnetCredential, SubnetError> verify_subnet_credential(
    const SubnetCredentialSet& set, const EntityId& subject, const SubnetAuthorityConfig& config,
    uint32_t topology_epoch, const SubnetFloorState& floors, uint64_t now_secs);

// The highest revocation floor at `scope` or any ancestor, global included.
uint32_t effective_generation_floor(const SubnetFloorState& floors, const ByteArray<32>& authority,
                                    uint32_t topology_epoch, SubnetId scope);

// Whether a subject floor at `scope` or an ancestor covers one of `rights`:
// a delegated credential never clears a non-zero floor, a root-direct one
// only with a generation at or above it.
bool subject_floor_revokes(const SubnetFloorState& floors, const ByteArray<32>& authority,
                           uint32_t topology_epoch, const EntityId& subject, SubnetId scope,
                           uint8_t rights, uint32_t generation, bool delegated);

}  // namespace zev
