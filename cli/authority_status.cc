/*
 * Adopts an org certificate into a node's state and builds the values that report org and subnet
 * state. Adoption writes the authority directory first, and the combined form then applies that
 * same directory to the running node, so the order of the two steps matters. The other functions
 * only report: they turn a floor attestation into an output object, probe the node's lock, group
 * peers by subnet and look up a revocation floor.
 */
#include "cli/authority_status.h"

#include <map>
#include <set>

#include "core/node_state/markers.h"
#include "core/node_state/up_lock.h"
#include "core/org/authority_directory.h"
#include "core/org/floor_map.h"
#include "core/org/revocation_store.h"
#include "core/subnet/peer_assignment.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/node.h"
#include "core/zori/subnet_error.h"
#include "platform/hex.h"
#include "sdk/authority_state.h"

namespace zev {

namespace {

// Adoption allows this much clock difference on the certificate's window.
constexpr uint64_t kAdoptionSkewSecs = 60;

// Names what the verifier did with the request, for the `applied` key; the `state` key is worked
// out separately from the floors. A value outside the enum reads as "refused".
std::string_view applied_name(FloorStatus s) {
  switch (s) {
    case FloorStatus::Observed: return "not_requested";
    case FloorStatus::Raised: return "applied";
    case FloorStatus::Unchanged: return "unchanged";
    case FloorStatus::Refused: return "refused";
  }
  return "refused";
}

}  // namespace

OutValue render_floor_status(const std::string& verifier, const FloorStatusInput& input, uint8_t rights,
                             uint32_t floor) {
  using Kind = FloorStatusInput::Kind;
  OutValue o = OutValue::object();
  // Without an attestation the object has just four keys, so a consumer has to look at `attested`
  // before reading `generations`, `persisted` or `revision`.
  if (input.kind != Kind::Attested) {
    const char* prefix = input.kind == Kind::RequestRefused      ? "request refused: "
                         : input.kind == Kind::InvalidAttestation ? "invalid attestation: "
                                                                  : "no attestation: ";
    o.set("attested", OutValue(false));
    o.set("reason", OutValue(prefix + input.detail));
    // An invalid attestation shares the state "no_attestation" with a missing one; only the
    // `reason` text tells them apart.
    o.set("state", OutValue(input.kind == Kind::RequestRefused ? "request_refused" : "no_attestation"));
    o.set("verifier", OutValue(verifier));
    return o;
  }
  const FloorStatusAttestation& a = input.attestation;
  const bool refused = a.outcome.status == FloorStatus::Refused;
  // Each right set in `rights` needs its own floor to reach `floor`, and rights not asked for are
  // passed over. With only attach asked and floor 5, an attach floor of 5 is enough even if the
  // route floor is 0.
  const bool taken = (!(rights & kRightAttach) || a.attach_floor >= floor) &&
                     (!(rights & kRightRoute) || a.route_floor >= floor) &&
                     (!(rights & kRightExport) || a.export_floor >= floor);
  // The tests run from worst to best: a refusal wins whatever the floors say, and persistence
  // counts only once the floors are high enough. Floors that suffice without `persisted` give
  // "applied_not_persisted".
  const char* state = refused ? "refused" : !taken ? "not_applied" : a.persisted ? "applied" : "applied_not_persisted";
  OutValue generations = OutValue::object();
  generations.set("attach", OutValue(a.attach_floor));
  generations.set("export", OutValue(a.export_floor));
  generations.set("route", OutValue(a.route_floor));
  o.set("applied", OutValue(std::string(applied_name(a.outcome.status))));
  o.set("attested", OutValue(true));
  o.set("generations", std::move(generations));
  o.set("persisted", OutValue(a.persisted));
  // The key is set without a refusal too, with a default OutValue, so attested objects all carry
  // the same keys.
  o.set("reason", refused ? OutValue("subnet:" + std::string(subnet_error_name(a.outcome.reason))) : OutValue());
  o.set("revision", OutValue(a.revision));
  o.set("state", OutValue(state));
  o.set("verifier", OutValue(verifier));
  return o;
}

// `adopted` is written as true without a check, so call this only for a certificate that has been
// adopted.
OutValue org_authority_status(const OrgMembershipCert& cert, bool audience_installed) {
  OutValue o = OutValue::object();
  o.set("adopted", OutValue(true));
  o.set("audience", OutValue(audience_installed ? "org" : "node-local (no private discovery with other members)"));
  o.set("generation", OutValue(cert.generation));
  o.set("not_after", OutValue(cert.not_after));
  o.set("org", OutValue(hex_encode(cert.org_id)));
  return o;
}

Result<OutValue, std::string> adopt_org_authority(const std::string& state_dir, const OrgMembershipCert& cert,
                                                  const OwnerAudienceCredential* audience, const EntityId& node,
                                                  FileOps& ops) {
  const std::string dir = join_path(state_dir, "authority");
  auto adopted = normalize_authority_directory(dir, cert, node, kAdoptionSkewSecs, nullptr, audience, ops);
  if (!adopted.ok()) return err(adopted.error().message());
  (void)ops.unlink(left_marker_path(dir));
  // The file at `left_marker_path` is unlinked only after the directory was adopted, so a failed
  // adoption returns before touching it. The unlink result is ignored.
  return org_authority_status(cert, audience != nullptr);
}

Result<OutValue, std::string> adopt_and_install_org_authority(const std::string& state_dir, ZoriNode& node,
                                                              const OrgMembershipCert& cert,
                                                              const ByteSpan* audience_file, FileOps& ops) {
  std::optional<OwnerAudienceCredential> audience;
  // A null pointer means no audience was supplied. Decoding comes before adoption, so a malformed
  // audience returns while the authority directory is still untouched.
  if (audience_file != nullptr) {
    auto decoded = OwnerAudienceCredential::decode(*audience_file);
    if (!decoded.ok()) return err("org audience: " + decoded.error().message());
    audience = std::move(decoded).value();
  }
  // The credential's key is a SecretBytes: dropping `audience` wipes it.
  ZEV_TRY_ASSIGN(OutValue status,
                 adopt_org_authority(state_dir, cert, audience ? &*audience : nullptr, node.keypair()->entity_id(), ops));
  // The directory is already adopted by now, and an error here does not undo that.
  auto installed = apply_authority_state(node, join_path(state_dir, "authority"));
  if (!installed.ok()) return err("installing the org authority: " + installed.error().message());
  return status;
}

Result<bool, CliError> probe_node_lock(const std::string& dir) {
  auto probe = probe_up_lock(join_path(dir, "node"));
  if (!probe.ok()) return err(from_state(probe.error()));
  // Only Held counts as locked; a failed probe is returned as an error above rather than read as
  // "not held".
  return *probe == UpLockProbe::Held;
}

std::vector<SubnetTreeRow> build_subnet_tree(const SubnetNodeState* state, SubnetId local_subnet,
                                             NodeId local_node) {
  // Without state there are no rows at all, not even one for the local node.
  if (state == nullptr) return {};
  std::map<uint32_t, std::set<NodeId>> groups;
  for (const auto& [peer, subnet] : subnet_members_snapshot(state->peer_subnets)) groups[subnet.value].insert(peer);
  // The local node is added to its own group, so its subnet gets a row even when no peer is in it.
  groups[local_subnet.value].insert(local_node);
  std::vector<SubnetTreeRow> rows;
  rows.reserve(groups.size());
  // The map and the sets keep rows ascending by subnet value and nodes ascending by id, with
  // duplicates merged, so equal input gives equal output.
  for (const auto& [subnet, nodes] : groups) {
    rows.push_back({SubnetId{subnet}, std::vector<NodeId>(nodes.begin(), nodes.end()), subnet == local_subnet.value});
  }
  return rows;
}

uint32_t revocation_floor(const RevocationStore& store, const OrgId& org, const EntityId& member) {
  // The lookup runs on one snapshot, which lives until the end of this statement, so take only the
  // number from it and keep no reference into it.
  return floor_of(*store.floors_snapshot(), org, member);
}

}  // namespace zev
