/*
 * Checks certificates that bind a member to an organisation for a limited time: issuing, the rules
 * of verify() and agreement with a Python implementation. Issuing and verifying both give a result
 * that verdict_text turns into "ok" or a short code, so the tests compare codes. The time is
 * passed in as kOrgNow, which leaves the nonce as the one input that differs between runs.
 */
#include "core/capabilities/org_membership_cert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/org/org_support.h"
#include "core/org/org_validity.h"
#include "platform/hex.h"
#include "platform/le_codec.h"

namespace zev {
namespace {

using testing::kOrgNow;

// A certificate that does not decode gives "0", apart from the codes of verify(). The texts have
// to match the peer's, since the two lists of verdicts are compared as whole strings.
std::string check_cert(ByteSpan b) {
  auto c = OrgMembershipCert::decode(b);
  if (!c.ok()) return "0";
  return testing::verdict_text(c->verify());
}

TEST(OrgMembershipCert, IssueTtlLimits) {
  const OrgKeypair key = testing::org_key(1);
  struct Case {
    uint64_t ttl;
    const char* want;
  } cases[] = {{0, "3"}, {1, "ok"}, {kMaxOrgCertTtlSecs, "ok"}, {kMaxOrgCertTtlSecs + 1, "4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    auto cert = OrgMembershipCert::issue_at(key, testing::org_member(3), 7, c.ttl, kOrgNow);
    if (!cert.ok()) {
      EXPECT_EQ(testing::verdict_text(err(cert.error())), c.want);
      continue;
    }
    // Reached only when a certificate was issued, so a row that expected a refusal fails here.
    EXPECT_STREQ(c.want, "ok");
    EXPECT_EQ(cert->org_id, key.org_id());
    EXPECT_EQ(cert->not_before, kOrgNow);
    EXPECT_EQ(cert->not_after, kOrgNow + c.ttl);
    EXPECT_EQ(cert->generation, 7u);
    EXPECT_TRUE(cert->verify().ok());
  }
  // The end of the window saturates.
  auto late = OrgMembershipCert::issue_at(key, testing::org_member(3), 0, 10, ~uint64_t{0} - 3);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->not_after, ~uint64_t{0});
}

TEST(OrgMembershipCert, EqualArgumentsGiveDistinctCertificates) {
  const OrgKeypair key = testing::org_key(1);
  auto a = OrgMembershipCert::issue_at(key, testing::org_member(3), 1, 60, kOrgNow);
  auto b = OrgMembershipCert::issue_at(key, testing::org_member(3), 1, 60, kOrgNow);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->nonce, b->nonce);
  // The signature covers the nonce, so with all other fields equal it still differs.
  EXPECT_NE(a->signature, b->signature);
}

TEST(OrgMembershipCert, VerifyWindowRulesComeBeforeTheKey) {
  const OrgKeypair key = testing::org_key(1);
  auto cert = OrgMembershipCert::issue_at(key, testing::org_member(3), 1, 60, kOrgNow);
  ASSERT_TRUE(cert.ok());
  struct Case {
    uint64_t not_before, not_after;
    bool bad_key;
    const char* want;
  } cases[] = {
      {kOrgNow, kOrgNow, true, "5"},
      {kOrgNow, kOrgNow + kMaxOrgCertTtlSecs + 1, true, "4"},
      {kOrgNow, kOrgNow + kMaxOrgCertTtlSecs, true, "1"},
      {kOrgNow, kOrgNow + kMaxOrgCertTtlSecs, false, "2"},  // changed fields, old signature
  };
  for (const auto& c : cases) {
    OrgMembershipCert m = *cert;
    m.not_before = c.not_before;
    m.not_after = c.not_after;
    if (c.bad_key) {
      m.org_id = {};
      m.org_id[0] = 2;  // y = 2 is not on the curve
    }
    EXPECT_EQ(testing::verdict_text(m.verify()), c.want);
  }
}

TEST(OrgMembershipCert, AgreesWithPythonPeer) {
  if (!testing::have_org_peer()) {
    GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing (scripts/setup)";
  }
  const OrgKeypair key = testing::org_key(1);
  auto cert = OrgMembershipCert::issue_at(key, testing::org_member(3), 9, 3600, kOrgNow);
  ASSERT_TRUE(cert.ok());
  const auto ours = cert->encode();
  // The script prints one line for each call. The nonce is handed over as a little-endian number
  // because issue_at picks it itself, and the peer needs the same one to build an identical
  // record.
  auto lines = testing::run_org_peer(
      "c = " + testing::py_bytes(ours) + "\n"
      "print(op.verdict(op.check_cert, c))\n"
      "print(op.flips(op.check_cert, c))\n"
      "print(op.cert(1, op.pub(3), " + std::to_string(kOrgNow) + ", " +
      std::to_string(kOrgNow + 3600) + ", 9, " + std::to_string(le::load64(cert->nonce.data())) +
      ").hex())\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ok");
  EXPECT_EQ(lines[1], testing::flip_verdicts(ours, check_cert));
  std::istringstream verdicts(lines[1]);
  // Each altered copy of the certificate has to be refused, on top of both sides agreeing on the
  // reason.
  for (std::string v; verdicts >> v;) EXPECT_NE(v, "ok");
  // Deterministic signatures: the peer's record from the same fields is ours.
  EXPECT_EQ(lines[2], hex_encode(ours));
}

}  // namespace
}  // namespace zev
