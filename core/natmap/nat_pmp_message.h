// NAT-PMP requests and replies (RFC 6886). Every multi-byte field is
// big-endian; the version byte is always 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/bytes.h"

namespace zev {

inline constexpr uint16_t kNatPmpPort = 5351;

enum class NatPmpOpcode : uint8_t { ExternalAddress = 0, MapUdp = 1, MapTcp = 2 };

// offset size field
//      0    1 version 0
//      1    1 opcode 0
ByteArray<2> encode_external_address_request();

// offset size field
//      0    1 version 0
//      1    1 opcode 1 (UDP) or 2 (TCP)
//      2    2 reserved 0
//      4    2 internal port
//      6    2 suggested external port
//      8    4 requested lifetime, seconds (0 with port 0: delete)
struct NatPmpMappingRequest {
  bool tcp = false;
  uint16_t internal_port = 0;
  uint16_t suggested_external_port = 0;
  uint32_t lifetime = 0;

  ByteArray<12> encode() const;
};

// External address reply, at least 12 bytes:
// offset size field
//      0    1 version 0
//      1    1 opcode 128
//      2    2 result code
//      4    4 seconds since the gateway's epoch (not read)
//      8    4 external IPv4 address
// Mapping reply, at least 16 bytes:
//      0    1 version 0
//      1    1 opcode 129 (UDP) or 130 (TCP)
//      2    2 result code
//      4    4 seconds since epoch (not read)
//      8    2 internal port (not read)
//     10    2 mapped external port
//     12    4 granted lifetime, seconds
struct NatPmpReply {
  NatPmpOpcode opcode = NatPmpOpcode::ExternalAddress;  // bit 7 cleared
  uint16_t result_code = 0;
  ByteArray<4> external_address{};  // ExternalAddress only
  uint16_t external_port = 0;       // mapping replies only
  uint32_t lifetime = 0;            // mapping replies only

  // Empty when malformed: short, version not 0, bit 7 of the opcode clear,
  // an unknown opcode, or a mapping reply under 16 bytes.
  static std::optional<NatPmpReply> decode(ByteSpan bytes);
};

// "success", "unsupported-version", "not-authorized", "network-failure",
// "out-of-resources", "unsupported-opcode"; 6 and above "unknown".
std::string_view nat_pmp_result_name(uint16_t code);

}  // namespace zev
