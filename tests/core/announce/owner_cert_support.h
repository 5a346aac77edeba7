// Owner certificates signed with any window, and an org authority whose
// reading a test changes, for the owner-certificate tests.
#pragma once

#include <mutex>

#include "core/announce/owner_cert.h"
#include "core/org/org_keypair.h"

namespace zev::owner_cert_test {

// A certificate for `member` over [not_before, not_after), signed by `org`.
inline OrgMembershipCert cert_for(const OrgKeypair& org, const EntityId& member, uint64_t not_before,
                                  uint64_t not_after, uint32_t generation = 3) {
  OrgMembershipCert c;
  c.org_id = org.org_id();
  c.member_entity_id = member.bytes;
  c.not_before = not_before;
  c.not_after = not_after;
  c.generation = generation;
  c.nonce[0] = 1;
  const auto rec = c.encode();
  c.signature = org.sign_document(OrgMembershipCert::kLabel, ByteSpan(rec.data(), OrgMembershipCert::kSignedSize));
  return c;
}

class TestAuthority {
 public:
  void set(OwnerAuthorityReading r) {
    std::lock_guard lock(mu_);
    reading_ = std::move(r);
  }
  template <class F>
  void edit(F&& f) {
    std::lock_guard lock(mu_);
    f(reading_);
  }
  OwnerAuthorityReading read() const {
    std::lock_guard lock(mu_);
    return reading_;
  }
  OwnerAuthoritySource source() {
    return [this] { return read(); };
  }

 private:
  mutable std::mutex mu_;
  OwnerAuthorityReading reading_;
};

// An installed, armed authority for `cert` with the given floors.
inline OwnerAuthorityReading armed(const OrgMembershipCert& cert, FloorMap floors = {},
                                   uint64_t skew = 0) {
  static const int kIdentity = 0;
  OwnerAuthorityReading r;
  auto config = std::make_shared<NodeAuthorityConfig>();
  config->owner_org = cert.org_id;
  config->owner_cert = cert;
  config->verification_skew_secs = skew;
  r.owner_state = std::move(config);
  r.emission_armed = true;
  r.authority = OrgAuthorityView{&kIdentity, std::make_shared<const FloorMap>(std::move(floors)), 1, false};
  r.emission_generation = 1;
  return r;
}

}  // namespace zev::owner_cert_test
