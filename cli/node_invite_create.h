// The node's half of `invite create`: one "invite_create" request turned
// into a signed invite, its offer in the ledger and its side records.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capabilities/strict_json.h"
#include "core/enrollment/channel_grant_file.h"
#include "core/enrollment/invite_record.h"
#include "core/enrollment/invite_service.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/result.h"
#include "platform/socket_addr.h"

namespace zev {

// What the enrolling node mints from, fixed when its responder starts.
struct InviteMinter {
  EntityKeypairHandle issuer;
  std::string trust_domain;
  TrustDomainId trust_domain_id{};
  ByteArray<32> responder_key{};
  std::optional<std::string> default_endpoint;
  std::optional<InviteRelay> relay;
  std::shared_ptr<const SubnetNodeIssuer> subnet;
  std::vector<AcceptedChannelGrant> channel_grants;
  // Whether the node serves `channel` by a configuration trusting `root`.
  std::function<bool(std::string_view channel, const EntityId& root)> serves_with_root;
  // The endpoint cache of the issuer; none when the text does not resolve.
  std::function<std::optional<SocketAddr>(std::string_view endpoint)> resolve;
};

// Grant scope covers the requested scope, same authority and epoch, and
// the flags are among the grant's.
bool subnet_offer_within_grant(const SubnetIssuerGrant& grant, const SubnetOffer& offer);

// The reply object, or the refusal text. Nothing is written before the
// ledger records the offer.
Result<std::string, std::string> node_invite_create(InviteService& service,
                                                    const InviteMinter& minter,
                                                    const JsonValue& request);

}  // namespace zev
