// The credential bundle ("RMB1") an enrollment responder hands a newly
// admitted device: its signed receipt, the mesh PSK, how to reach a contact
// node, and the optional subnet, org and channel credentials. The issuer
// builds and encodes it; the device decodes it and checks it against the
// invite and intent it holds before installing anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/capabilities/org_membership_cert.h"
#include "core/channels/token_chain.h"
#include "core/enrollment/membership_receipt.h"
#include "core/org/owner_audience.h"
#include "platform/bytes.h"
#include "platform/secure_bytes.h"
#include "platform/socket_addr.h"

namespace zev {

inline constexpr size_t kOrgMembershipCertSize = OrgMembershipCert::kSize;
inline constexpr size_t kMaxBundleReceipt = 512;
inline constexpr size_t kMaxBundleContactAddress = 64;
inline constexpr uint64_t kBundleChainSkewSecs = 60;

struct BundleError {
  enum class Kind : uint8_t { Malformed, ReceiptSignatureInvalid, ReceiptMismatch, PskMismatch };
  Kind kind = Kind::Malformed;
  std::string detail;  // Malformed: the reason; ReceiptMismatch: the item

  static BundleError malformed(std::string_view r) { return {Kind::Malformed, std::string(r)}; }
  static BundleError mismatch(std::string_view item) {
    return {Kind::ReceiptMismatch, std::string(item)};
  }
  std::string message() const;
  friend bool operator==(const BundleError&, const BundleError&) = default;
};

// Byte form, integers little-endian; "flag" is one byte, 0 absent, 1 present:
//   size               field
//   4                  "RMB1"
//   4                  u32 R, the receipt's length (at most 512)
//   R                  receipt ("RMP1")
//   32                 psk
//   1 [+ 4 + A]        contact_address: flag, u32 A (at most 64), socket
//                      address text ("192.0.2.1:4000", "[2001:db8::1]:4000")
//   32                 contact_key
//   8                  contact_node_id
//   1 [+ 4 + E + 16]   relay: flag, u32 E, host:port text, registration_id
//   1 [+ 4 + S]        subnet_credentials: flag, u32 S, the encoded set
//   1 [+ 4 + 156]      org_certificate: flag, u32 156, the certificate record
//   1 [+ 4 + D]        org_audience: flag, u32 D, the 97-byte audience record
//   1 [+ 4 + C]        channel_chain: flag, u32 C, the encoded token chain
// Nothing follows the last field.
class CredentialBundle {
 public:
  CredentialBundle(Bytes receipt, std::span<const uint8_t, 32> psk,
                   const ByteArray<32>& contact_key, NodeId contact_node_id);
  CredentialBundle(CredentialBundle&&) noexcept = default;
  CredentialBundle& operator=(CredentialBundle&&) noexcept = default;
  ~CredentialBundle();

  // Setting a section again replaces it.
  CredentialBundle& with_contact_address(const SocketAddr& address);
  CredentialBundle& with_contact_relay(InviteRelay relay);
  // The set as encoded by its owner (kind 1 + leaf, or kind 2 + grant + leaf).
  CredentialBundle& with_subnet_credentials(Bytes encoded_set);
  CredentialBundle& with_org_membership_cert(const OrgMembershipCert& cert);
  CredentialBundle& with_org_audience(const OwnerAudienceCredential& audience);
  CredentialBundle& with_channel_chain(const TokenChain& chain);

  // The encoder does not check its input: the issuer builds consistent bundles.
  Bytes encode() const;
  static Result<CredentialBundle, BundleError> decode(ByteSpan bytes);
  // Receipt against invite and intent, PSK, then each credential against the
  // invite's offers. `now` is the chain verification's clock.
  Status<BundleError> check(const InviteRecord& invite, const RedemptionIntent& intent,
                            uint64_t now) const;

  ByteSpan receipt() const { return receipt_; }
  const SecretBytes<32>& psk() const { return psk_; }
  const std::optional<SocketAddr>& contact_address() const { return contact_address_; }
  const ByteArray<32>& contact_key() const { return contact_key_; }
  NodeId contact_node_id() const { return contact_node_id_; }
  const std::optional<InviteRelay>& relay() const { return relay_; }
  const std::optional<Bytes>& subnet_credentials() const { return subnet_credentials_; }
  const std::optional<OrgMembershipCert>& org_certificate() const { return org_certificate_; }
  // Parsed again from the kept bytes; none when absent or unparsable.
  std::optional<OwnerAudienceCredential> org_audience() const;
  std::optional<TokenChain> channel_chain() const;

 private:
  Bytes receipt_;
  SecretBytes<32> psk_;
  std::optional<SocketAddr> contact_address_;
  ByteArray<32> contact_key_{};
  NodeId contact_node_id_ = 0;
  std::optional<InviteRelay> relay_;
  std::optional<Bytes> subnet_credentials_;
  std::optional<OrgMembershipCert> org_certificate_;
  std::optional<Bytes> org_audience_;  // holds the audience's secret key: wiped on release
  std::optional<Bytes> channel_chain_;
};

// Whether `links` end at `device` with exactly the offer's rights, and the
// chain from the offer's token root grants each of those rights on its channel.
bool channel_chain_grants(const ChannelOffer& offer, const EntityId& device,
                          const std::vector<PermissionToken>& links, uint64_t now);
// Whether `cert` is the org's membership for `device`: org, member, window
// shape and signature; the current time plays no part.
bool org_certificate_binds(const EntityId& org, const EntityId& device,
                           const OrgMembershipCert& cert);

struct ChannelChainError {
  enum class Kind : uint8_t { RightsOutOfRange, RightsNotGranted, Token };
  Kind kind = Kind::Token;
  TokenError token = TokenError::InvalidFormat;  // Token

  std::string message() const;
};

// The two-link chain an issuing node hands a device: its own grant link,
// then a new link from it to `device` with `rights` (publish 1, subscribe 2).
Result<TokenChain, ChannelChainError> issue_channel_chain(const EntityKeypair& grant_keypair,
                                                          const PermissionToken& grant_link,
                                                          const EntityId& device, uint8_t rights,
                                                          uint64_t now);

}  // namespace zev
