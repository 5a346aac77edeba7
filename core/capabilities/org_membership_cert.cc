/*
 * Issues, checks and serializes membership certificates. Issuing fills the fields, encodes them
 * and signs the first kSignedSize bytes; verifying encodes the fields again and checks the
 * signature over the same range. encode and decode must therefore agree on each offset, and a
 * changed layout invalidates signatures already given out.
 */
#include "core/capabilities/org_membership_cert.h"

#include <cstring>

#include "core/org/org_validity.h"
#include "platform/le_codec.h"
#include "platform/random.h"

namespace zev {

Result<OrgMembershipCert, OrgAuthorityError> OrgMembershipCert::issue(const OrgKeypair& key,
                                                                      const EntityId& member,
                                                                      uint32_t generation,
                                                                      uint64_t ttl_secs) {
  return issue_at(key, member, generation, ttl_secs, org_now_secs());
}

Result<OrgMembershipCert, OrgAuthorityError> OrgMembershipCert::issue_at(
    const OrgKeypair& key, const EntityId& member, uint32_t generation, uint64_t ttl_secs,
    uint64_t now) {
  if (ttl_secs == 0) return err(OrgAuthorityError::TtlZero);
  if (ttl_secs > kMaxOrgCertTtlSecs) return err(OrgAuthorityError::WindowExceedsMax);
  OrgMembershipCert c;
  // Without the nonce, two certificates for the same member, generation and window would have
  // identical signed bytes.
  random_bytes(c.nonce, "FATAL: OrgMembershipCert nonce getrandom failure ({}); aborting to "
                        "avoid predictable cert nonce");
  c.org_id = key.org_id();
  c.member_entity_id = member.bytes;
  c.not_before = now;
  // A plain sum could wrap near the u64 maximum and put the end before the start. With now 1000
  // and a ttl of 3600 the window ends at 4600.
  c.not_after = add_secs_saturating(now, ttl_secs);
  c.generation = generation;
  // The signature field is still zero here, which does no harm: it starts at byte 92, just past
  // the signed range.
  const auto rec = c.encode();
  c.signature = key.sign_document(kLabel, ByteSpan(rec.data(), kSignedSize));
  return c;
}

Status<OrgAuthorityError> OrgMembershipCert::verify() const {
  // The window is checked first, so a malformed one is reported as such even when the signature is
  // bad too.
  ZEV_TRY(check_org_window_shape(not_before, not_after, kMaxOrgCertTtlSecs));
  const auto rec = encode();
  return verify_org_document(org_id, kLabel, ByteSpan(rec.data(), kSignedSize), signature);
}

ByteArray<OrgMembershipCert::kSize> OrgMembershipCert::encode() const {
  // The fields fill all 156 bytes without gaps, so decoding and encoding again gives back the same
  // bytes, and verify checks exactly what was received.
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
  // This check keeps the fixed offsets below within the input.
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
