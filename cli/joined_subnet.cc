/*
 * Settles a device's subnet relation at start and reports it as JSON text. start_joined_subnet
 * decodes the stored credentials, records the scope for the verifier, renews a leaf near expiry
 * and then asks for admission, in that order so that admission presents the fresh set. Both
 * network calls sit behind JoinedSubnetLegs, which node_subnet_legs fills with blocking calls on
 * the runtime. A failed renewal or admission is only reported, while a failed attachment record
 * ends the start.
 */
#include "cli/joined_subnet.h"

#include <nlohmann/json.hpp>

#include "core/enrollment/invite_args.h"
#include "core/node_state/attachment_table.h"
#include "core/subnet/admission_client.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/node.h"
#include "core/zori/subnet_host.h"
#include "platform/runtime.h"
#include "sdk/enrollment/device.h"
#include "sdk/enrollment/renew.h"

namespace zev {
namespace {

constexpr Duration kRenewBudget = std::chrono::seconds(10);
constexpr Duration kAdmissionBudget = std::chrono::seconds(10);

// An absent text becomes an explicit null, so the status keeps the member.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// The branch keeps the unsigned L - 60 from wrapping for short lifetimes. 3600 gives 1180; 61
// gives 1 / 3 = 0, raised to 1 so that renewal falls due before expiry.
uint64_t subnet_renewal_margin(uint64_t lifetime) {
  const uint64_t m = lifetime >= 61 ? (lifetime - 60) / 3 : lifetime / 3;
  return m == 0 ? 1 : m;
}

// Both subtractions are guarded against unsigned wrap. A leaf valid from 1000 to 4600 has margin
// 1180 and is due from 3420 on; one whose end is not after its start counts as lifetime 0, margin
// 1.
bool subnet_leaf_due(const SubnetGrant& leaf, uint64_t now) {
  const uint64_t lifetime = leaf.not_after > leaf.not_before ? leaf.not_after - leaf.not_before : 0;
  const uint64_t margin = subnet_renewal_margin(lifetime);
  return now >= (leaf.not_after > margin ? leaf.not_after - margin : 0);
}

Result<std::optional<JoinedSubnetStart>, CliError> start_joined_subnet(
    const std::optional<SubnetOffer>& offer, const std::optional<Bytes>& credentials,
    NodeId verifier, bool left, AttachmentTable& table, bool attached, uint64_t now,
    const JoinedSubnetLegs& legs) {
  if (!offer || !credentials) return std::optional<JoinedSubnetStart>();
  auto decoded = SubnetCredentialSet::decode(*credentials);
  if (!decoded.ok()) return std::optional<JoinedSubnetStart>();
  SubnetCredentialSet set = std::move(decoded).value();
  const std::string scope = offer->scope.to_string();
  const std::string rights = render_route_flags(offer->rights);

  JoinedSubnetStart out;
  nlohmann::json status;
  status["rights"] = rights;
  status["scope"] = scope;
  // A departed device returns before the table or the verifier is touched; its status holds only
  // rights, scope and state.
  if (left) {
    status["state"] = "left";
    out.status_json = status.dump();
    return std::optional<JoinedSubnetStart>(std::move(out));
  }

  // Recorded even when not attached. True means this scope is the active one at the verifier,
  // false that another holds the place.
  auto recorded = attachment_set_if_absent(table, verifier, scope);
  if (!recorded.ok()) {
    return err(cli_error("subnet attachment record: " + recorded.error().message(), kExitFailure));
  }
  const bool active = recorded.value();

  std::optional<std::string> renew_error;
  // Renewal needs the verifier, hence `attached`, but not `active`: a stored, inactive leaf is
  // renewed too. On failure the old set stays in use for the admission below.
  if (attached && subnet_leaf_due(set.leaf(), now)) {
    auto renewed = legs.renew();
    if (renewed.ok()) {
      set = std::move(renewed).value();
      out.renewed = set;
    } else {
      renew_error = renewed.error();
    }
  }

  out.active = active;
  if (active && attached) {
    std::optional<std::string> refused = legs.admit(set);
    out.admitted = !refused.has_value();
    out.detail = std::move(refused);
  } else if (active) {
    out.admitted = false;
    out.detail = "not attached";
  } else {
    // `admitted` stays unset here and becomes null in the status, unlike the false of a refusal or
    // a missing attachment.
    out.detail = "stored, not the active attachment at this verifier (`subnet activate " + scope +
                 "` switches)";
  }

  status["active"] = active;
  status["admitted"] = out.admitted ? nlohmann::json(*out.admitted) : nlohmann::json(nullptr);
  status["detail"] = optional_text(out.detail);
  // After a successful renewal `set` is the new one, so this is the new expiry.
  status["expires_at"] = set.leaf().not_after;
  status["renew_error"] = optional_text(renew_error);
  status["renewed"] = out.renewed.has_value();
  out.status_json = status.dump();
  return std::optional<JoinedSubnetStart>(std::move(out));
}

// The legs share ownership of the node but refer to `runtime` and `join`, which must outlive them.
// The join must hold a bundle when this is called and a subnet offer when `admit` runs.
JoinedSubnetLegs node_subnet_legs(const std::shared_ptr<ZoriNode>& node, Runtime& runtime,
                                  const DeviceJoinState& join) {
  JoinedSubnetLegs legs;
  const NodeId verifier = join.bundle()->contact_node_id();
  legs.renew = [node, &runtime, &join, verifier]() -> Result<SubnetCredentialSet, std::string> {
    auto renewing = renew_subnet_leaf(node, verifier, *join.identity().keypair, join.invite(),
                                      kRenewBudget);
    auto done = runtime.block_on(std::move(renewing));
    if (!done.ok()) return err(std::string("renewal task failed"));
    return std::move(done).value();
  };
  legs.admit = [node, &runtime, &join, verifier](
                   const SubnetCredentialSet& set) -> std::optional<std::string> {
    const SubnetOffer& offer = *join.invite().subnet_offer;
    auto admitting = request_subnet_admission(kAdmissionBudget, *node->subnet_host(),
                                              node->subnet_state()->replies,
                                              *join.identity().keypair, set, verifier,
                                              offer.authority, offer.scope, offer.rights);
    auto done = runtime.block_on(std::move(admitting));
    // The outer result is the task's, the inner one the verifier exchange's; either failure
    // becomes the refusal text.
    if (!done.ok()) return std::string("admission task failed");
    if (!done->ok()) return done->error().message();
    return std::nullopt;
  };
  return legs;
}

}  // namespace zev
