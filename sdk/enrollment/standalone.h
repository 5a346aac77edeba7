// The request a member device sends over mesh RPC to redeem a standalone
// link (one subnet, org or channel relation without mesh membership).
#pragma once

#include <cstdint>
#include <optional>

#include "core/identity/entity.h"
#include "platform/bytes.h"

namespace zev {

// One label for links of all three kinds.
inline constexpr std::string_view kStandaloneJoinLabel = "zev-edev standalone subnet join v1";

// Byte form ("RMSJ"), integers little-endian, L + 136 bytes:
//   offset  size field
//        0     4 "RMSJ"
//        4     4 u32 L
//        8     L invite: the link's raw invite (not decoded here)
//      8+L    32 device
//     40+L     8 issuer_node: the node the request is addressed to
//     48+L     8 issued_at: the device's wall clock, unix seconds
//     56+L    16 nonce
//     72+L    64 Ed25519 signature by device over the label and bytes 0..72+L
struct StandaloneJoinRequest {
  Bytes invite;
  EntityId device;
  NodeId issuer_node = 0;
  uint64_t issued_at = 0;
  ByteArray<16> nonce{};
  Signature signature{};

  Bytes encode_body() const;
  Bytes signing_message() const;
  Bytes encode() const;
  // The fields of a well-formed record; nothing otherwise (no reason given).
  static std::optional<StandaloneJoinRequest> decode(ByteSpan bytes);

  friend bool operator==(const StandaloneJoinRequest&, const StandaloneJoinRequest&) = default;
};

}  // namespace zev
