/*
 * Keeps up to two records per pending claim, a certificate and an audience, in files that share a
 * stem derived from the claim key. The writers check a record before publishing it; the readers
 * decode it again and answer nullopt for a missing, unreadable or undecodable file alike. Both
 * sides get their path from stash_path, so changing the derivation or a suffix makes records
 * already on disk unreachable.
 */
#include "core/enrollment/org_credential_stash.h"

#include "core/enrollment/invite_service.h"
#include "platform/blake3.h"
#include "platform/hex.h"

namespace zev {

namespace {

std::string stash_path(const std::string& certs_dir, const ClaimKey& claim,
                       std::string_view suffix) {
  return certs_dir + "/" + org_stash_stem(claim) + std::string(suffix);
}

}  // namespace

std::string org_stash_stem(const ClaimKey& claim) {
  const ByteArray<32> full = blake3_derive_key(kOrgStashContext, claim);
  return hex_encode(ByteSpan(full.data(), 16));
}

Status<std::string> stash_org_cert(const std::string& certs_dir, const ClaimKey& claim,
                                   const OrgMembershipCert& cert, FileOps& ops) {
  // The device is compared first, so a certificate for another device is refused without a
  // signature check. Both failures give the same text.
  if (EntityId(cert.member_entity_id) != claim_device(claim) || !cert.verify().ok()) {
    return err(std::string("the certificate is not a valid membership for this claim's device"));
  }
  const auto bytes = cert.encode();
  auto wrote = publish_side_record(stash_path(certs_dir, claim, ".cert"), bytes, ops);
  if (!wrote) return err(wrote.error().message());
  return {};
}

Status<std::string> stash_org_audience(const std::string& certs_dir, const ClaimKey& claim,
                                       const OrgId& org, const OwnerAudienceCredential& audience,
                                       FileOps& ops) {
  // The claim only picks the file name here; what is compared is the org.
  if (audience.org != org) return err(std::string("the audience belongs to a different org"));
  const auto bytes = audience.encode();
  auto wrote = publish_side_record(stash_path(certs_dir, claim, ".audience"), bytes.span(), ops);
  if (!wrote) return err(wrote.error().message());
  return {};
}

std::optional<OrgMembershipCert> OrgCredentialStash::cert_for(const ClaimKey& claim) const {
  auto bytes = read_side_record(stash_path(certs_dir_, claim, ".cert"), *ops_);
  if (!bytes) return std::nullopt;
  auto cert = OrgMembershipCert::decode(*bytes);
  // The file name does not prove whom the certificate is for, so the device is compared again
  // after decoding.
  if (!cert || EntityId(cert->member_entity_id) != claim_device(claim)) return std::nullopt;
  return std::move(*cert);
}

std::optional<OwnerAudienceCredential> OrgCredentialStash::audience_for(
    const ClaimKey& claim) const {
  auto bytes = read_side_record(stash_path(certs_dir_, claim, ".audience"), *ops_);
  if (!bytes) return std::nullopt;
  auto audience = OwnerAudienceCredential::decode(*bytes);
  // Wiped before the result is looked at, so the raw record is cleared whether or not it decoded.
  secure_wipe(bytes->data(), bytes->size());
  if (!audience) return std::nullopt;
  return std::move(*audience);
}

}  // namespace zev
