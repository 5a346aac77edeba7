/*
 * Covers two checks on what a scoped announcement carries: that the publisher's membership
 * certificate is its own, valid and not revoked, and that the opened descriptor names exactly the
 * granted capability. Both tests are tables that compare the precise outcome, so refusing for the
 * wrong reason fails too. Descriptors start from the compact encoder's output and are written by
 * hand where a row needs bytes that differ from it.
 */
#include "core/announce/scoped_checks.h"

#include <gtest/gtest.h>

#include "core/capabilities/capability_set.h"
#include "core/org/org_capability_grant.h"
#include "owner_cert_support.h"

namespace zev {
namespace scoped_checks_test {
namespace {

using owner_cert_test::cert_for;

constexpr uint64_t kStart = 2'000'000;
constexpr uint64_t kEnd = kStart + 3'600;

// Each context gives the time, the skew and the floor table. A skew of 300 widens the window to
// [kStart - 300, kEnd + 300), so kEnd + 299 passes and kEnd + 300 does not; a skew of 301 is
// refused even in the middle of the window.
TEST(ScopedPublisherCert, OutcomeTable) {
  const OrgKeypair org = OrgKeypair::generate();
  const OrgKeypair other_org = OrgKeypair::generate();
  const EntityId publisher = EntityKeypair::generate().entity_id();
  const OrgMembershipCert good = cert_for(org, publisher, kStart, kEnd, 4);
  // One flipped bit leaves the identity and the window intact, so the outcome is Invalid and not
  // IdentityMismatch.
  OrgMembershipCert bad_sig = good;
  bad_sig.signature[1] ^= 1;
  // Another member's certificate, badly signed and expired: the identity
  // is what is reported.
  OrgMembershipCert stranger = cert_for(org, EntityKeypair::generate().entity_id(), 1, 2);
  stranger.signature[1] ^= 1;
  // The certificate has generation 4, so floor 4 accepts it and floor 5 revokes it. These maps are
  // named locals because the contexts point to them, and they have to outlive the table.
  const FloorMap floor4{{FloorKey{org.org_id(), publisher}, 4}};
  const FloorMap floor5{{FloorKey{org.org_id(), publisher}, 5}};
  // A floor of 9 would revoke generation 4 if the lookup went by publisher alone.
  const FloorMap other_org_floor{{FloorKey{other_org.org_id(), publisher}, 9}};

  struct Case {
    const char* name;
    OrgMembershipCert cert;
    OrgId expected;
    ScopedVerifyContext ctx;
    ScopedPublisherCheck want;
  } cases[] = {
      {"good", good, org.org_id(), {kStart, 0, nullptr}, ScopedPublisherCheck::Accepted},
      {"other member", stranger, org.org_id(), {kStart, 0, nullptr}, ScopedPublisherCheck::IdentityMismatch},
      {"other org", good, other_org.org_id(), {kStart, 0, nullptr}, ScopedPublisherCheck::IdentityMismatch},
      {"skew 301", good, org.org_id(), {kStart, 301, nullptr}, ScopedPublisherCheck::Invalid},
      {"skew 300", good, org.org_id(), {kStart, 300, nullptr}, ScopedPublisherCheck::Accepted},
      {"reversed", cert_for(org, publisher, kStart, kStart), org.org_id(), {kStart, 0, nullptr},
       ScopedPublisherCheck::Invalid},
      {"window max", cert_for(org, publisher, kStart, kStart + 63'072'000), org.org_id(),
       {kStart, 0, nullptr}, ScopedPublisherCheck::Accepted},
      {"window max plus one", cert_for(org, publisher, kStart, kStart + 63'072'001), org.org_id(),
       {kStart, 0, nullptr}, ScopedPublisherCheck::Invalid},
      {"bad signature", bad_sig, org.org_id(), {kStart, 0, nullptr}, ScopedPublisherCheck::Invalid},
      {"skew 0 at end", good, org.org_id(), {kEnd, 0, nullptr}, ScopedPublisherCheck::Invalid},
      {"skew 0 at start", good, org.org_id(), {kStart, 0, nullptr}, ScopedPublisherCheck::Accepted},
      {"skew 300 early edge", good, org.org_id(), {kStart - 300, 300, nullptr}, ScopedPublisherCheck::Accepted},
      {"skew 300 late edge", good, org.org_id(), {kEnd + 299, 300, nullptr}, ScopedPublisherCheck::Accepted},
      {"skew 300 past", good, org.org_id(), {kEnd + 300, 300, nullptr}, ScopedPublisherCheck::Invalid},
      {"floor equal", good, org.org_id(), {kStart, 0, &floor4}, ScopedPublisherCheck::Accepted},
      {"floor above", good, org.org_id(), {kStart, 0, &floor5}, ScopedPublisherCheck::Revoked},
      {"floor of another org", good, org.org_id(), {kStart, 0, &other_org_floor},
       ScopedPublisherCheck::Accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_scoped_publisher_cert(publisher, c.cert, c.expected, c.ctx), c.want);
  }
}

// DigestMismatch is kept for a well-formed descriptor with a single tag that is not the granted
// one. Whatever departs from the one accepted form is Malformed, even when the granted tag is in
// it, as with two tags or added metadata.
TEST(ScopedCapabilityDescriptor, OnlyTheCanonicalGrantedTagMatches) {
  const ByteArray<32> digest = org_capability_digest("zrpc:infer");
  auto compact = [](std::vector<std::string> tags, std::map<std::string, std::string> meta = {}) {
    CapabilitySet s;
    for (const auto& t : tags) s.add_tag(t);
    s.metadata = std::move(meta);
    return s.encode_compact();
  };
  Bytes canonical = compact({"zrpc:infer"});
  // The altered encodings below are built on this exact layout, so the test stops here if the
  // encoder's output changes.
  ASSERT_EQ(canonical, (Bytes{0x01, 0x01, 10, 'z', 'r', 'p', 'c', ':', 'i', 'n', 'f', 'e', 'r', 0x00}));
  // A decoder that stops after the last field it needs would miss this extra byte.
  Bytes trailing = canonical;
  trailing.push_back(0);
  // The tag length 10 written as a two-byte varint.
  Bytes long_varint = {0x01, 0x01, 0x8a, 0x00, 'z', 'r', 'p', 'c', ':', 'i', 'n', 'f', 'e', 'r', 0x00};
  // Holds the same tag and empty metadata, so only the format differs from the accepted
  // descriptor.
  const std::string json = "{\"tags\":[\"zrpc:infer\"],\"metadata\":{}}";

  struct Case {
    const char* name;
    Bytes bytes;
    ScopedDescriptorCheck want;
  } cases[] = {
      {"canonical", canonical, ScopedDescriptorCheck::Match},
      {"another tag", compact({"zrpc:train"}), ScopedDescriptorCheck::DigestMismatch},
      {"two tags", compact({"zrpc:infer", "zrpc:train"}), ScopedDescriptorCheck::Malformed},
      {"metadata", compact({"zrpc:infer"}, {{"k", "v"}}), ScopedDescriptorCheck::Malformed},
      {"no tag", compact({}), ScopedDescriptorCheck::Malformed},
      {"non-shortest varint", long_varint, ScopedDescriptorCheck::Malformed},
      {"trailing byte", trailing, ScopedDescriptorCheck::Malformed},
      {"json", Bytes(json.begin(), json.end()), ScopedDescriptorCheck::Malformed},
      {"empty", Bytes{}, ScopedDescriptorCheck::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_scoped_capability_descriptor(c.bytes, digest), c.want);
  }
}

}  // namespace
}  // namespace scoped_checks_test
}  // namespace zev
