/*
 * Covers dispatcher grants, which let a member act for an org within a scope that is either any
 * capability or one capability digest. Grants are issued with fixed keys and a fixed time, then
 * encoded, damaged, decoded and verified, with each outcome compared as a verdict. A Python peer
 * rebuilds the same grant to confirm the format and the verdicts.
 */
#include "core/org/org_dispatcher_grant.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/org/org_capability_grant.h"
#include "core/org/org_support.h"
#include "core/org/org_validity.h"
#include "platform/hex.h"

namespace zev {
namespace org_dispatcher_grant_test {
namespace {

using testing::kOrgNow;

// Gives a decode error and a verification result the same text form, so that every altered record
// yields one verdict to compare with the peer's.
std::string check_dispatcher(ByteSpan b) {
  auto g = OrgDispatcherGrant::decode(b);
  if (!g.ok()) return testing::verdict_text(err(g.error()));
  return testing::verdict_text(g->verify_at(kOrgNow, 300));
}

OrgDispatcherGrant issued(const DispatcherScope& scope, uint64_t ttl = 3600) {
  auto g = OrgDispatcherGrant::issue_at(testing::org_key(1), testing::org_member(4), scope, ttl,
                                        kOrgNow);
  EXPECT_TRUE(g.ok());
  return *g;
}

TEST(OrgDispatcherGrant, IssueTtlLimits) {
  const OrgKeypair key = testing::org_key(1);
  struct Case {
    uint64_t ttl;
    const char* want;
  } cases[] = {{0, "3"}, {kMaxOrgGrantTtlSecs, "ok"}, {kMaxOrgGrantTtlSecs + 1, "4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    auto g = OrgDispatcherGrant::issue_at(key, testing::org_member(4), DispatcherScope::any(),
                                          c.ttl, kOrgNow);
    EXPECT_EQ(g.ok() ? testing::verdict_text(g->verify_at(kOrgNow, 0))
                     : testing::verdict_text(err(g.error())),
              c.want);
  }
}

TEST(OrgDispatcherGrant, RoundTripAndScopeDecoding) {
  const auto cap = issued(DispatcherScope::of(org_capability_digest("zrpc:echo")));
  auto back = OrgDispatcherGrant::decode(cap.encode());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, cap);
  const auto any = issued(DispatcherScope::any());
  auto rec = any.encode();
  ASSERT_TRUE(OrgDispatcherGrant::decode(rec).ok());
  // Byte 64 is the scope kind and bytes 65 to 96 hold the digest. For an any scope the digest must
  // be all zero, so its first and last bytes are each set once.
  struct Case {
    size_t offset;
    uint8_t value;
  } malformed[] = {{64, 0}, {64, 3}, {65, 1}, {96, 0x80}};  // kind, or any with a digest
  for (const auto& m : malformed) {
    auto bad = rec;
    bad[m.offset] = m.value;
    EXPECT_EQ(OrgDispatcherGrant::decode(bad).error(), OrgAuthorityError::InvalidWireFormat)
        << m.offset;
  }
  // One byte short of the full 185-byte record.
  EXPECT_EQ(OrgDispatcherGrant::decode(ByteSpan(rec).first(184)).error(),
            OrgAuthorityError::InvalidWireFormat);
}

TEST(OrgDispatcherGrant, VerifyAtSkewAndWindow) {
  const auto g = issued(DispatcherScope::any(), 1000);
  // The skew widens both ends of a 1000-second window. At +1299 the time is still below 1000 +
  // 300, while +1300 reaches the end and is expired. At -301 even 300 seconds of skew leave the
  // grant one second early.
  struct Case {
    uint64_t now, skew;
    const char* want;
  } cases[] = {
      {kOrgNow - 300, 300, "ok"}, {kOrgNow - 301, 300, "7"},   {kOrgNow + 1299, 300, "ok"},
      {kOrgNow + 1300, 300, "8"}, {kOrgNow, 301, "6"},         {kOrgNow + 999, 0, "ok"},
  };
  for (const auto& c : cases) {
    // The leading colons are needed because a plain testing:: inside zev finds zev::testing, not
    // gtest.
    SCOPED_TRACE(::testing::Message() << c.now << " skew " << c.skew);
    EXPECT_EQ(testing::verdict_text(g.verify_at(c.now, c.skew)), c.want);
  }
}

TEST(OrgDispatcherGrant, AgreesWithPythonPeer) {
  if (!testing::have_org_peer()) {
    GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing (scripts/setup)";
  }
  const auto digest = org_capability_digest("zrpc:echo");
  const auto g = issued(DispatcherScope::of(digest));
  const auto ours = g.encode();
  auto lines = testing::run_org_peer(
      "g = " + testing::py_bytes(ours) + "\n"
      "now = " + std::to_string(kOrgNow) + "\n"
      "print(op.verdict(op.check_dispatcher, g, now, 300))\n"
      "print(op.flips(op.check_dispatcher, g, now, 300))\n"
      "print(op.dispatcher(1, op.pub(4), 1, op.capability_digest('zrpc:echo'), now, now + 3600, " +
      std::to_string(g.nonce) + ").hex())\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ok");
  EXPECT_EQ(lines[1], testing::flip_verdicts(ours, check_dispatcher));
  std::istringstream verdicts(lines[1]);
  for (std::string v; verdicts >> v;) EXPECT_NE(v, "ok");
  EXPECT_EQ(lines[2], hex_encode(ours));
}

}  // namespace
}  // namespace org_dispatcher_grant_test
}  // namespace zev
