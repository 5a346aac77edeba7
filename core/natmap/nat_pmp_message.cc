/*
 * Packs NAT-PMP requests into fixed byte arrays and unpacks replies; a decoded reply can still
 * carry an error code, which the caller must test.
 */
#include "core/natmap/nat_pmp_message.h"

#include "platform/le_codec.h"

namespace zev {

ByteArray<2> encode_external_address_request() { return {0, 0}; }

ByteArray<12> NatPmpMappingRequest::encode() const {
  // Zero-filled, so the version and the reserved bytes 2 and 3 need no store of their own.
  ByteArray<12> out{};
  out[1] = tcp ? 2 : 1;
  be::store16(out.data() + 4, internal_port);
  be::store16(out.data() + 6, suggested_external_port);
  be::store32(out.data() + 8, lifetime);
  return out;
}

std::optional<NatPmpReply> NatPmpReply::decode(ByteSpan b) {
  // The size test must come first because the others index b. Bit 7 marks a reply: 0x81 passes and
  // yields opcode 1, MapUdp, while a request's 0x01 is rejected.
  if (b.size() < 12 || b[0] != 0 || (b[1] & 0x80) == 0) return std::nullopt;
  const uint8_t op = b[1] & 0x7f;
  NatPmpReply r;
  r.result_code = be::load16(b.data() + 2);
  switch (op) {
    case 0:
      r.opcode = NatPmpOpcode::ExternalAddress;
      std::copy(b.begin() + 8, b.begin() + 12, r.external_address.begin());
      return r;
    case 1:
    case 2:
      if (b.size() < 16) return std::nullopt;
      r.opcode = static_cast<NatPmpOpcode>(op);
      r.external_port = be::load16(b.data() + 10);
      r.lifetime = be::load32(b.data() + 12);
      return r;
    default:
      return std::nullopt;
  }
}

std::string_view nat_pmp_result_name(uint16_t code) {
  switch (code) {
    case 0:
      return "success";
    case 1:
      return "unsupported-version";
    case 2:
      return "not-authorized";
    case 3:
      return "network-failure";
    case 4:
      return "out-of-resources";
    case 5:
      return "unsupported-opcode";
    default:
      return "unknown";
  }
}

}  // namespace zev
