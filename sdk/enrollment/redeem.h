// The issuer's side of one redemption: the decrypted request is checked
// (invite, intent, the device's proof over the session binding), judged by
// the ledger under its lock and answered with exactly one response. Every
// problem is a refusal code; nothing is logged.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/channels/token_chain.h"
#include "core/enrollment/invite_record.h"
#include "core/enrollment/invite_service.h"
#include "core/enrollment/org_credential_stash.h"
#include "core/enrollment/redemption_intent.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/secure_bytes.h"
#include "platform/socket_addr.h"
#include "sdk/enrollment/session.h"

namespace zev {

// Whether `grant` (a channel root's link to this node) can back `offer`:
// same token root, same channel hash, and the offer's rights are 1, 2 or 3
// and all among the grant's.
bool channel_membership_matches(const PermissionToken& grant, const ChannelOffer& offer);

// The address of a "host:port" text: a literal address as it is, a name
// looked up; none for a malformed text, a failed lookup or no answer.
std::optional<SocketAddr> lookup_endpoint(std::string_view text);

// What the issuer builds bundles from. Replaced whole; each call reads one
// consistent copy.
struct IssuerState {
  std::shared_ptr<const EntityKeypair> keypair;  // the serving identity, with its secret
  SecretBytes<32> psk;                           // the mesh key of the trust domain
  std::shared_ptr<const SubnetNodeIssuer> subnet;
  std::shared_ptr<const OrgCredentialStash> org_stash;
  std::vector<PermissionToken> channels;  // the node's channel grants
  ByteArray<32> contact_key{};
  NodeId contact_node_id = 0;
  // The endpoint the responder is published under and the contact address
  // that goes with it.
  std::optional<SocketAddr> published_endpoint;
  std::optional<SocketAddr> contact_address;
};

// Contact addresses remembered by endpoint text.
inline constexpr size_t kMaxCachedContacts = 1024;

class EnrollmentIssuer {
 public:
  using Lookup = std::function<std::optional<SocketAddr>(std::string_view endpoint)>;

  explicit EnrollmentIssuer(std::shared_ptr<const IssuerState> state,
                            Lookup lookup = lookup_endpoint,
                            size_t max_cached_contacts = kMaxCachedContacts);

  std::shared_ptr<const IssuerState> state() const;
  void replace_state(std::shared_ptr<const IssuerState> state);

  // The contact address of a direct endpoint: cached, the published
  // endpoint's contact address, or looked up (outside the cache lock).
  std::optional<SocketAddr> resolve_contact_endpoint(std::string_view endpoint);
  size_t cached_contacts() const;

  // The encoded bundle for the device, or the refusal. `contact` is the
  // invite's direct endpoint as resolved while the ledger lock was let go.
  Result<Bytes, EnrollmentRefusal> build_bundle(const InviteRecord& invite,
                                                const RedemptionIntent& intent,
                                                const std::optional<SocketAddr>& contact,
                                                uint64_t now) const;
  Status<EnrollmentRefusal> authorize_recovery(const InviteRecord& invite) const;

 private:
  mutable std::mutex state_mu_;
  std::shared_ptr<const IssuerState> state_;
  mutable std::mutex cache_mu_;
  std::unordered_map<std::string, SocketAddr> contacts_;
  const size_t max_cached_contacts_;
  Lookup lookup_;
};

// What redemption runs against: the ledger (with its lock and clock) and the
// issuer.
struct EnrollmentRedeemer {
  std::shared_ptr<InviteService> ledger;
  std::shared_ptr<EnrollmentIssuer> issuer;
};

// Judges one decrypted request of the session bound by `binding`.
EnrollmentResponse redeem_request(const EnrollmentRedeemer& redeemer, const noise::Hash& binding,
                                  ByteSpan request);

}  // namespace zev
