#include "core/enrollment/invite_token.h"

#include <gtest/gtest.h>

#include <string>

#include "core/enrollment/enrollment_test_support.h"
#include "platform/base64.h"
#include "support/python.h"

namespace zev {
namespace invite_token_test {

using namespace enrollment_test;

std::string describe(const Result<InviteRecord, InviteError>& r) {
  return r.ok() ? std::string("ok") : r.error().message();
}

// A host name of exactly `len` bytes: "a", then ".9" labels.
std::string host_of(size_t len) {
  std::string host = "a";
  while (host.size() + 2 <= len) host += ".9";
  if (host.size() < len) host += "9";
  return host;
}

// A signed record of exactly `size` bytes (at least 537): the longest name and
// channel name, and endpoint texts that take up the rest.
Bytes record_of_size(size_t size) {
  RawInvite raw;
  raw.trust_domain = std::string(64, 't');
  std::string name(255, 'n');
  raw.channel = RawInvite::channel_section(name, channel_hash(name).value, 3);
  raw.relations = {2, 1, 4};
  auto set_endpoints = [&](size_t direct_host, size_t relay_host) {
    raw.direct = flagged_text(host_of(direct_host) + ":1");
    raw.relay = flagged_text(host_of(relay_host) + ":2");
    raw.relay.insert(raw.relay.end(), 16, 0);
  };
  set_endpoints(1, 1);
  size_t rest = size - raw.signed_by(issuer_keypair()).size();
  size_t direct_extra = std::min(rest, size_t{252});
  set_endpoints(1 + direct_extra, 1 + rest - direct_extra);
  Bytes out = raw.signed_by(issuer_keypair());
  EXPECT_EQ(out.size(), size);
  return out;
}

TEST(InviteToken, EncodesAndDecodesAtTheSizeLimits) {
  Bytes max_record = record_of_size(kMaxInviteRecordSize);
  auto record = InviteRecord::decode(max_record);
  ASSERT_TRUE(record.ok()) << record.error().message();
  InviteToken token = InviteToken::encode(*record);
  EXPECT_EQ(token.text().size(), kJoinTokenPrefix.size() + 1366);
  EXPECT_EQ(describe(InviteToken::decode(token.text())), "ok");

  std::string prefix(kJoinTokenPrefix);
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      // 1368 characters decode to 1026 bytes: the record's own limit refuses.
      {"1368 characters", prefix + std::string(1368, 'A'), "membership invite is too large"},
      // Refused before decoding, although 1369 characters are not base64 at all.
      {"1369 characters", prefix + std::string(1369, 'A'), "membership invite is too large"},
      {"upper-case prefix", "ZUDUDED-JOIN_" + std::string(token.text().substr(13)),
       "malformed membership invite: missing zududed-join_ prefix"},
      {"short", "zududed", "malformed membership invite: missing zududed-join_ prefix"},
      {"spaces and newline", "  \t" + std::string(token.text()) + "\n", "ok"},
      {"no-break spaces", "\xc2\xa0" + std::string(token.text()) + "\xe3\x80\x80", "ok"},
      {"space inside", prefix + " " + std::string(token.text().substr(13)),
       "malformed membership invite: invalid base64"},
      {"padding", std::string(token.text()) + "==", "malformed membership invite: invalid base64"},
      {"standard alphabet +", prefix + "+" + std::string(token.text().substr(14)),
       "malformed membership invite: invalid base64"},
      {"standard alphabet /", prefix + "/" + std::string(token.text().substr(14)),
       "malformed membership invite: invalid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(InviteToken::decode(c.text)), c.want);
  }
}

TEST(InviteToken, RefusesNonCanonicalTrailingBits) {
  // A record whose length leaves spare bits in the last character: setting
  // one keeps the decoded bytes but not the canonical text.
  InviteTerms terms = sample_terms();
  terms.trust_domain += "x";
  InviteRecord record = mint(terms);
  ASSERT_NE(record.raw.size() % 3, 0u);
  InviteToken token = InviteToken::encode(record);
  std::string text(token.text());
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  text.back() = alphabet[alphabet.find(text.back()) | 1];
  EXPECT_EQ(describe(InviteToken::decode(text)), "malformed membership invite: invalid base64");
}

// The token's base64 against Python's urlsafe_b64encode with the padding cut.
TEST(InviteToken, MatchesPythonBase64) {
  InviteRecord record = mint(sample_terms());
  InviteToken token = InviteToken::encode(record);
  auto lines = testing::run_python_lines(
      "import base64\n"
      "raw = " +
      testing::py_bytes(record.raw) +
      "\n"
      "print('zududed-join_' + base64.urlsafe_b64encode(raw).decode().rstrip('='))\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], token.text());
}

}  // namespace invite_token_test
}  // namespace zev
