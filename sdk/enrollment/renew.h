// The request a device sends to renew its subnet leaf before it lapses.
#pragma once

#include <cstdint>
#include <optional>

#include "core/identity/entity.h"
#include "platform/bytes.h"

namespace zev {

inline constexpr std::string_view kSubnetRenewalLabel = "zev-edev subnet leaf renewal v1";

// Byte form ("RMSR"), integers little-endian, L + 128 bytes:
//   offset  size field
//        0     4 "RMSR"
//        4     4 u32 L
//        8     L invite: the raw invite the device joined with (not decoded here)
//      8+L    32 device
//     40+L     8 timestamp: the device's wall clock, unix seconds
//     48+L    16 nonce
//     64+L    64 Ed25519 signature by device over the label and bytes 0..64+L
struct SubnetLeafRenewal {
  Bytes invite;
  EntityId device;
  uint64_t timestamp = 0;
  ByteArray<16> nonce{};
  Signature signature{};

  Bytes encode_body() const;
  Bytes signing_message() const;
  Bytes encode() const;
  // The fields of a well-formed record; nothing otherwise (no reason given).
  static std::optional<SubnetLeafRenewal> decode(ByteSpan bytes);

  friend bool operator==(const SubnetLeafRenewal&, const SubnetLeafRenewal&) = default;
};

}  // namespace zev
