// The credential bundle ("RMB1") an enrollment responder hands a newly
// admitted device: its signed receipt, how to reach the issuer, and the
// optional subnet, org and channel credentials. Encoding only; the device
// side reads and checks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/bytes.h"

namespace zev {

inline constexpr size_t kOrgMembershipCertSize = 156;
inline constexpr size_t kOrgAudienceValueSize = 96;
inline constexpr uint8_t kOrgAudienceKind = 2;

// "192.0.2.1:4000" or "[2001:db8::1]:4000". `ip` is 4 or 16 bytes; another
// size is a programming error.
std::string socket_address_text(ByteSpan ip, uint16_t port);

struct BundleRelay {
  std::string endpoint;  // the relay endpoint in its text form
  uint64_t first = 0;
  uint64_t second = 0;
};

// A builder: each optional section stays absent until its setter is called;
// setting a section again replaces it.
class CredentialBundle {
 public:
  CredentialBundle(Bytes receipt, const ByteArray<32>& contact_key,
                   const ByteArray<32>& second_contact_key, uint64_t contact_value);

  CredentialBundle& with_contact_address(std::string address_text);
  CredentialBundle& with_contact_relay(BundleRelay relay);
  // The set as encoded by its owner (kind 1 + leaf, or kind 2 + grant + leaf).
  CredentialBundle& with_subnet_credentials(Bytes encoded_set);
  CredentialBundle& with_org_membership_cert(std::span<const uint8_t, kOrgMembershipCertSize> cert);
  // Stored as the 97-byte record: kind byte 2, then the 96 bytes.
  CredentialBundle& with_org_audience(std::span<const uint8_t, kOrgAudienceValueSize> audience);
  // The token chain as encoded by its owner (count byte, then 169-byte links).
  CredentialBundle& with_channel_chain(Bytes encoded_chain);

  Bytes encode() const;

 private:
  Bytes receipt_;
  ByteArray<32> contact_key_;
  std::optional<std::string> contact_address_;
  ByteArray<32> second_contact_key_;
  uint64_t contact_value_;
  std::optional<BundleRelay> relay_;
  std::optional<Bytes> subnet_credentials_;
  std::optional<Bytes> org_membership_cert_;
  std::optional<Bytes> org_audience_;
  std::optional<Bytes> channel_chain_;
};

}  // namespace zev
