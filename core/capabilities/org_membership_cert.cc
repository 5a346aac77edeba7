#include "core/capabilities/org_membership_cert.h"

#include <cstring>

#include "platform/le_codec.h"

namespace zev {

ByteArray<OrgMembershipCert::kSize> OrgMembershipCert::encode() const {
  ByteArray<kSize> b{};
  std::memcpy(b.data(), org_id.data(), 32);
  std::memcpy(b.data() + 32, member_entity_id.data(), 32);
  le::store64(b.data() + 64, not_before);
  le::store64(b.data() + 72, not_after);
  le::store32(b.data() + 80, generation);
  std::memcpy(b.data() + 84, nonce.data(), 8);
  std::memcpy(b.data() + 92, signature.data(), 64);
  return b;
}

Result<OrgMembershipCert, std::string> OrgMembershipCert::decode(ByteSpan bytes) {
  if (bytes.size() != kSize) return err(std::string("invalid wire format"));
  OrgMembershipCert c;
  std::memcpy(c.org_id.data(), bytes.data(), 32);
  std::memcpy(c.member_entity_id.data(), bytes.data() + 32, 32);
  c.not_before = le::load64(bytes.data() + 64);
  c.not_after = le::load64(bytes.data() + 72);
  c.generation = le::load32(bytes.data() + 80);
  std::memcpy(c.nonce.data(), bytes.data() + 84, 8);
  std::memcpy(c.signature.data(), bytes.data() + 92, 64);
  return c;
}

}  // namespace zev
