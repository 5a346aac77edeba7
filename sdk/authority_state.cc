/*
 * Brings a node's org authority into force in a fixed order, and sorts its failures into those a
 * start can report by name and the rest.
 */
#include "sdk/authority_state.h"

#include "core/org/authority_directory.h"
#include "core/org/node_org_state.h"
#include "core/zori/node.h"

namespace zev {

Status<NodeAuthorityError> apply_authority_state(ZoriNode& node, const std::string& authority_dir) {
  ZEV_TRY_ASSIGN(NodeAuthorityHandle authority,
                 load_node_authority(authority_dir, node.keypair()->entity_id(), node.clock()));
  ZEV_TRY(node.install_org_authority(std::move(authority)));
  // Stamping comes after the install because it works on the node's org state.
  return node.org().stamp_emission_generation();
}

std::optional<std::string_view> authority_state_name(const NodeAuthorityError& e) {
  switch (e.kind) {
    case NodeAuthorityError::Kind::CertificateInvalid: return "invalid";
    case NodeAuthorityError::Kind::BelowRevocationFloor: return "revoked";
    default: return std::nullopt;
  }
}

}  // namespace zev
