// States that authority flows report rather than write: how a verifier took
// a raised subnet floor, an org membership adopted into a node's authority
// directory, whether a node runs in a state directory, which nodes sit in
// which subnet, and an org member's revocation floor. Status objects list
// their keys in ascending byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/output/out_value.h"
#include "core/capabilities/org_membership_cert.h"
#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "core/org/owner_audience.h"
#include "core/subnet/floor_status.h"
#include "platform/bytes.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;
class RevocationStore;
struct SubnetNodeState;

// One verifier's answer to a floor-status request: an attestation, or why
// there is none.
struct FloorStatusInput {
  enum class Kind : uint8_t { Attested, NoAttestation, RequestRefused, InvalidAttestation };
  Kind kind = Kind::NoAttestation;
  FloorStatusAttestation attestation;  // Attested
  std::string detail;                  // otherwise: the underlying error text
};

// Requested rights bits.
inline constexpr uint8_t kRightAttach = 1;
inline constexpr uint8_t kRightRoute = 2;
inline constexpr uint8_t kRightExport = 4;

// {applied, attested, generations {attach, export, route}, persisted, reason,
// revision, state, verifier} for an attestation; {attested, reason, state,
// verifier} without one. The floor counts as taken when every requested
// right's generation is at least `floor`.
OutValue render_floor_status(const std::string& verifier, const FloorStatusInput& input, uint8_t rights,
                             uint32_t floor);

// {adopted, audience, generation, not_after, org}.
OutValue org_authority_status(const OrgMembershipCert& cert, bool audience_installed);

// Adopts `cert` into <state_dir>/authority for `node` (60 s skew), then
// removes the left marker beside it. Fails with the adoption's own text.
Result<OutValue, std::string> adopt_org_authority(const std::string& state_dir, const OrgMembershipCert& cert,
                                                  const OwnerAudienceCredential* audience, const EntityId& node,
                                                  FileOps& ops = default_file_ops());

// Decodes the audience file bytes if given ("org audience: {}"), adopts, and
// installs the adopted directory into the running node ("installing the org
// authority: {}"). The decoded key is wiped on every path.
Result<OutValue, std::string> adopt_and_install_org_authority(const std::string& state_dir, ZoriNode& node,
                                                              const OrgMembershipCert& cert,
                                                              const ByteSpan* audience_file,
                                                              FileOps& ops = default_file_ops());

// Whether a node holds its lifetime lock in <dir>/node; a missing lock file
// or a free lock is false.
Result<bool, CliError> probe_node_lock(const std::string& dir);

struct SubnetTreeRow {
  SubnetId subnet;
  std::vector<NodeId> nodes;  // ascending
  bool local = false;
  friend bool operator==(const SubnetTreeRow&, const SubnetTreeRow&) = default;
};

// Peers grouped by subnet, the local node added to its own; ascending by
// subnet. Empty without subnet state.
std::vector<SubnetTreeRow> build_subnet_tree(const SubnetNodeState* state, SubnetId local_subnet,
                                             NodeId local_node);

// The member's floor in the org store, 0 when none.
uint32_t revocation_floor(const RevocationStore& store, const OrgId& org, const EntityId& member);

}  // namespace zev
