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
#include "platform/socket_addr.h"

namespace zev {

inline constexpr size_t kOrgMembershipCertSize = 156;
inline constexpr size_t kOrgAudienceValueSize = 96;
inline constexpr uint8_t kOrgAudienceKind = 2;

struct BundleRelay {
  std::string endpoint;  // the relay endpoint in its text form
  uint64_t first = 0;
  uint64_t second = 0;
};

// A builder: each optional section stays absent until its setter is called;
// setting a section again replaces it.
//
// Byte form, integers little-endian; a section is a presence byte (0 or 1),
// then when present a u32 length L and L bytes:
//   offset    size  field
//   0         4     "RMB1"
//   4         4     u32 R, the receipt's length
//   8         R     receipt
//   8+R       32    contact key
//   40+R      1+4+A contact address: presence, u32 A, the address text
//   ..        32    second contact key
//   ..        8     u64 contact value
//   ..        1     relay presence; when 1: u32 E, E bytes of endpoint text,
//                   u64 first, u64 second
//   ..        1+4+L subnet credentials section
//   ..        1+4+L org membership certificate section (L = 156)
//   ..        1+4+L org audience section (L = 97: kind byte 2, 96 bytes)
//   ..        1+4+L channel chain section
class CredentialBundle {
 public:
  CredentialBundle(Bytes receipt, const ByteArray<32>& contact_key,
                   const ByteArray<32>& second_contact_key, uint64_t contact_value);

  // Carried as the address's text, "192.0.2.1:4000" or "[2001:db8::1]:4000".
  CredentialBundle& with_contact_address(const SocketAddr& address);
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
