// What an org root hands the enrollment owner for one pending claim: the
// membership certificate it signed for the claiming device, and optionally
// the org audience. Kept under `<org dir>/certs` until that claim redeems.
#pragma once

#include <optional>
#include <string>

#include "core/capabilities/org_membership_cert.h"
#include "core/enrollment/redemption_intent.h"
#include "core/org/owner_audience.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

inline constexpr std::string_view kOrgStashContext = "zev-edev org cert stash v1";

// 32 lowercase hex digits: the first 16 bytes of BLAKE3 derive_key over the
// claim key, so each claim (device and intent) has its own files.
std::string org_stash_stem(const ClaimKey& claim);

// `<stem>.cert`: the 156-byte certificate as signed. Refused unless it is a
// valid membership of this claim's device ("the certificate is not a valid
// membership for this claim's device"); the clock plays no part.
Status<std::string> stash_org_cert(const std::string& certs_dir, const ClaimKey& claim,
                                   const OrgMembershipCert& cert,
                                   FileOps& ops = default_file_ops());
// `<stem>.audience`: the 97-byte audience record; "the audience belongs to a
// different org" unless it is `org`'s.
Status<std::string> stash_org_audience(const std::string& certs_dir, const ClaimKey& claim,
                                       const OrgId& org, const OwnerAudienceCredential& audience,
                                       FileOps& ops = default_file_ops());

// The readers redemption uses; every problem reads as none.
class OrgCredentialStash {
 public:
  explicit OrgCredentialStash(std::string certs_dir, FileOps& ops = default_file_ops())
      : certs_dir_(std::move(certs_dir)), ops_(&ops) {}

  // The certificate, when it is 156 bytes and names the claim's device; its
  // signature is the caller's to check again.
  std::optional<OrgMembershipCert> cert_for(const ClaimKey& claim) const;
  std::optional<OwnerAudienceCredential> audience_for(const ClaimKey& claim) const;

 private:
  std::string certs_dir_;
  FileOps* ops_;
};

}  // namespace zev
