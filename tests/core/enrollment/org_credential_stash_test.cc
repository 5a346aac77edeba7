/*
 * Exercises the on-disk store for org certificates and audience credentials, which is keyed by
 * claim. The stash functions check a credential and write it to a file named from the claim's
 * stem, and OrgCredentialStash reads it back by the same claim. Writers report an error text,
 * while readers return an empty optional for whatever is wrong. The tests also write straight into
 * those files and inject a failed fsync.
 */
#include "core/enrollment/org_credential_stash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/enrollment/enrollment_test_support.h"
#include "core/node_state/b3sum_support.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "support/temp_dir.h"

namespace zev {
namespace org_credential_stash_test {

using namespace enrollment_test;
using testing::TempDir;

// Builds a claim key in the layout claim_key uses: the device id first, then bytes standing in for
// the intent digest. The fill has to come before the copy or it would wipe the device id.
ClaimKey claim_of(const EntityKeypair& device, uint8_t intent) {
  ClaimKey k;
  k.fill(intent);
  std::copy(device.entity_id().bytes.begin(), device.entity_id().bytes.end(), k.begin());
  return k;
}

// The fixed seed gives the same org on each call, so certificates built in separate calls can be
// compared.
OrgKeypair org_root() {
  ByteArray<32> seed{};
  seed.fill(0x0a);
  return OrgKeypair::from_seed(seed);
}

// Signed as given, so windows the issuer would refuse can be built too.
OrgMembershipCert signed_cert(const OrgKeypair& org, const EntityId& member, uint64_t not_before,
                              uint64_t not_after) {
  OrgMembershipCert c;
  c.org_id = org.org_id();
  c.member_entity_id = member.bytes;
  c.not_before = not_before;
  c.not_after = not_after;
  c.generation = 3;
  // A fixed nonce, like the fixed generation, lets a test rebuild an expected certificate from the
  // same arguments.
  c.nonce.fill(0x77);
  // Encoding happens while the signature is still unset; only the first kSignedSize bytes are
  // signed, so the other fields must be final by now.
  const auto body = c.encode();
  c.signature = org.sign_document(OrgMembershipCert::kLabel,
                                  ByteSpan(body.data(), OrgMembershipCert::kSignedSize));
  return c;
}

TEST(OrgCredentialStash, StemDependsOnDeviceAndIntentAndMatchesB3sum) {
  const ClaimKey a = claim_of(device_keypair(), 0x11);
  const ClaimKey b = claim_of(device_keypair(), 0x12);
  const ClaimKey c = claim_of(other_keypair(), 0x11);
  // Changing either half of the claim changes the stem, so two devices or two intents do not share
  // a file.
  EXPECT_NE(org_stash_stem(a), org_stash_stem(b));
  EXPECT_NE(org_stash_stem(a), org_stash_stem(c));
  EXPECT_EQ(org_stash_stem(a).size(), 32u);
  auto b3 = testing::b3sum({"--derive-key", std::string(kOrgStashContext)}, a);
  if (!b3) GTEST_SKIP() << "b3sum missing";
  // The stem is the first 32 hex characters, or 16 bytes, of the BLAKE3 derive-key output over the
  // claim key.
  EXPECT_EQ(org_stash_stem(a), b3->substr(0, 32));
}

TEST(OrgCredentialStash, CertificatesAreCheckedBeforeTheyAreKept) {
  TempDir tmp;
  const std::string certs = tmp / "certs";
  const OrgKeypair org = org_root();
  const EntityId me = device_keypair().entity_id();
  const ClaimKey claim = claim_of(device_keypair(), 0x11);
  // One text serves each refusal, whether the window, the member or the signature is at fault.
  const char* refused = "the certificate is not a valid membership for this claim's device";

  OrgMembershipCert bad_sig = signed_cert(org, me, 100, 200);
  bad_sig.signature[5] ^= 1;
  struct Case {
    std::string name;
    OrgMembershipCert cert;
    bool ok;
  };
  // The longest window allowed is 2 * 365 * 86400 = 63072000 seconds, inclusive. The order
  // matters: the cases share one claim, and the last accepted one is what the read after the loop
  // expects.
  const Case cases[] = {
      {"two years exactly", signed_cert(org, me, 100, 100 + 63'072'000), true},
      {"a second longer", signed_cert(org, me, 100, 100 + 63'072'001), false},
      {"empty window", signed_cert(org, me, 100, 100), false},
      {"reversed window", signed_cert(org, me, 200, 100), false},
      {"other member", signed_cert(org, other_keypair().entity_id(), 100, 200), false},
      {"edited signature", bad_sig, false},
      // Long expired: the clock plays no part.
      {"in the past", signed_cert(org, me, 1, 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = stash_org_cert(certs, claim, c.cert);
    ASSERT_EQ(kept.ok(), c.ok) << (kept.ok() ? "" : kept.error());
    if (!c.ok) {
      EXPECT_EQ(kept.error(), refused);
    }
  }
  OrgCredentialStash stash(certs);
  auto back = stash.cert_for(claim);
  ASSERT_TRUE(back.has_value());
  // The second accepted certificate has replaced the first, since a claim holds one certificate.
  EXPECT_EQ(*back, signed_cert(org, me, 1, 2));
  EXPECT_FALSE(stash.cert_for(claim_of(device_keypair(), 0x12)).has_value());

  struct stat st {};
  ASSERT_EQ(::stat((certs + "/" + org_stash_stem(claim) + ".cert").c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OrgCredentialStash, ReadersTreatEveryProblemAsAbsent) {
  TempDir tmp;
  const std::string certs = tmp / "certs";
  const ClaimKey claim = claim_of(device_keypair(), 0x11);
  OrgCredentialStash stash(certs);
  EXPECT_FALSE(stash.cert_for(claim).has_value());
  EXPECT_FALSE(stash.audience_for(claim).has_value());

  const OrgKeypair org = org_root();
  // Stashing a good certificate first puts a file at the path that the writes below then
  // overwrite.
  ASSERT_TRUE(stash_org_cert(certs, claim, signed_cert(org, device_keypair().entity_id(), 1, 2)).ok());
  const std::string cert_path = certs + "/" + org_stash_stem(claim) + ".cert";
  // Another device's certificate put under this claim's name is not handed out.
  const auto foreign = signed_cert(org, other_keypair().entity_id(), 1, 2).encode();
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next read.
  std::ofstream(cert_path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(foreign.data()), foreign.size());
  EXPECT_FALSE(stash.cert_for(claim).has_value());
  std::ofstream(cert_path, std::ios::binary | std::ios::trunc) << std::string(155, 'x');
  EXPECT_FALSE(stash.cert_for(claim).has_value());

  const OwnerAudienceCredential audience = OwnerAudienceCredential::generate(org.org_id());
  ASSERT_TRUE(stash_org_audience(certs, claim, org.org_id(), audience).ok());
  auto back = stash.audience_for(claim);
  // The audience is found although the certificate beside it is still unreadable: the two files
  // are read independently.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->audience_handle, audience.audience_handle);
  EXPECT_TRUE(back->audience_key.equals_ct(audience.audience_key));

  const std::string audience_path = certs + "/" + org_stash_stem(claim) + ".audience";
  Bytes wrong_version(97, 0);
  // A first byte of 1 is enough of a mismatch for the reader to report no audience.
  wrong_version[0] = 1;
  std::ofstream(audience_path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(wrong_version.data()), 97);
  EXPECT_FALSE(stash.audience_for(claim).has_value());

  ByteArray<32> other_org{};
  other_org.fill(0x0b);
  // The org passed in must match the one the audience was generated for; a mismatch is an error to
  // the writer's caller, unlike the silent absence on reads.
  auto refused = stash_org_audience(certs, claim, other_org, audience);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the audience belongs to a different org");
}

TEST(OrgCredentialStash, AnUnprovenFlushKeepsNothingClaimed) {
  TempDir tmp;
  FaultyFileOps ops(default_file_ops());
  // The first fsync succeeds and the second fails with EIO. Success may be reported only once both
  // have gone through.
  ops.fail_nth(FileOp::Fsync, 2, EIO);
  const ClaimKey claim = claim_of(device_keypair(), 0x11);
  auto kept = stash_org_cert(tmp / "certs", claim,
                             signed_cert(org_root(), device_keypair().entity_id(), 1, 2), ops);
  ASSERT_FALSE(kept.ok());
  EXPECT_NE(kept.error().find("Input/output error"), std::string::npos) << kept.error();
}

}  // namespace org_credential_stash_test
}  // namespace zev
