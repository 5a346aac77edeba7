// Keys, the Python peer and verdict helpers for the org document tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/capabilities/org_membership_cert.h"
#include "core/identity/entity.h"
#include "core/org/audience_selector.h"
#include "core/org/org_authority_error.h"
#include "core/org/org_floors.h"
#include "core/org/org_keypair.h"
#include "core/org/revocation_store.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "support/python.h"

namespace zev::testing {

inline constexpr uint64_t kOrgNow = 1'700'000'000;

// The key whose seed is 32 copies of `seed` (the peer's key(seed)).
OrgKeypair org_key(uint8_t seed);
// The public key of that seed, as a member entity.
EntityId org_member(uint8_t seed);
// A membership certificate of `node` from the org of `org_seed`, valid for
// an hour from now.
OrgMembershipCert org_cert(uint8_t org_seed, const EntityId& node, uint32_t generation = 3);
// A floor bundle from the org of `org_seed`.
OrgFloors org_floors(uint8_t org_seed, const std::map<EntityId, uint32_t>& floors);

bool have_org_peer();
// Runs `calls` after importing the peer as `op`; the output's lines.
std::vector<std::string> run_org_peer(const std::string& calls);

// "ok" or the numeric code, as the peer prints verdicts.
std::string verdict_text(const Status<OrgAuthorityError>& s);

// A floor store that lives only in memory (its path never exists), a new
// one per call.
RevocationStore::Handle memory_floor_store();
// Raises one floor on `store` and tells its listeners, as a bundle does.
void raise_floor(RevocationStore& store, const OrgId& org, const EntityId& member, uint32_t floor);

// A selector whose scope, handle and digest are each one repeated byte.
AudienceSelector selector(uint8_t kind, uint8_t scope, uint8_t handle, uint8_t digest);
// The org's owner-audience selector of one capability.
AudienceSelector owner_selector(const OrgId& org, const ByteArray<32>& audience_handle, std::string_view capability);

}  // namespace zev::testing
