/*
 * Checks the JSON text made from a minted invite and a time the caller passes in. The first test
 * sets the optional sections on top of sample_terms and compares the whole string, so key order,
 * spacing and null handling are all pinned. The second leaves those sections out and searches for
 * single key and value pairs while moving the time across the expiry.
 */
#include "core/enrollment/invite_summary.h"

#include <gtest/gtest.h>

#include "core/enrollment/enrollment_test_support.h"
#include "core/enrollment/invite_args.h"
#include "platform/hex.h"

namespace zev {
namespace invite_summary_test {

using namespace enrollment_test;

TEST(InviteSummary, ShowsWhatTheTokenGrantsWithSortedKeys) {
  InviteTerms t = sample_terms();
  // Only the address reaches the summary; the 16 bytes of 0x3c beside it have no place in the
  // expected text.
  t.relay = InviteRelay{"relay.example:7000", RawInvite::filled16(0x3c)};
  // The scope is printed by its bytes with the trailing zeros dropped: 0x03090000 becomes "3.9".
  t.subnet_offer = SubnetOffer{EntityId(RawInvite::filled32(0xa1)), SubnetId{0x03090000}, 7, 5};
  t.org_offer = EntityId(RawInvite::filled32(0x0a));
  t.channel_offer = ChannelOffer{ChannelName::create("ops.alerts").value(),
                                 EntityId(RawInvite::filled32(0xc1)), 3};
  t.approval = ApprovalMode::RequireApproval;
  // Naming a subject is what turns "bearer" to false; with none set, the next test expects true.
  t.intended_subject = device_keypair().entity_id();
  t.relations = {InviteRelation::Zori, InviteRelation::Subnet, InviteRelation::Org,
                 InviteRelation::Channel};
  const InviteRecord r = mint(t);
  const std::string issuer = hex_encode(issuer_keypair().entity_id().span());
  // Keys are in alphabetical order, but the relations array keeps the order set above.
  const std::string expected =
      "{\"approval\":\"require_approval\",\"bearer\":false,\"channel\":" +
      channel_summary_json(t.channel_offer->name, t.channel_offer->token_root, 3) +
      ",\"created_at\":1000,\"domain_name\":\"home.lab\",\"endpoint\":\"192.0.2.7:4100\","
      "\"enrollment_key\":\"" + hex_encode(t.responder_key) +
      "\",\"expired\":false,\"expires_at\":2000,\"intended_subject\":\"" +
      hex_encode(device_keypair().entity_id().span()) + "\",\"issuer\":\"" + issuer +
      "\",\"issuer_fingerprint\":\"" + root_fingerprint(issuer_keypair().entity_id()) +
      "\",\"relations\":[\"Zori\",\"Subnet\",\"Org\",\"Channel\"],\"relay\":\"relay.example:7000\","
      "\"signature\":\"valid for the embedded issuer; confirm the fingerprint out of band\","
      "\"subnet\":{\"authority\":\"" + 
      hex_encode(RawInvite::filled32(0xa1)) +
      "\",\"rights\":\"attach,export\",\"scope\":\"3.9\"},\"trust_domain\":\"" +
      hex_encode(RawInvite::filled16(0x5a)) + "\"}";
  // 1999 is the last second before expires_at, so "expired" is still false.
  EXPECT_EQ(invite_summary_json(r, 1999), expected);
  // No key names the org.
  EXPECT_EQ(expected.find(hex_encode(RawInvite::filled32(0x0a))), std::string::npos);
}

TEST(InviteSummary, ExpiryAndAbsentSections) {
  const InviteRecord r = mint(sample_terms());
  struct Case {
    uint64_t now;
    bool expired;
  };
  // The expiry moment itself counts as expired: 1999 is still valid and 2000 is not. UINT64_MAX
  // would expose arithmetic that wraps.
  for (const Case c : {Case{0, false}, Case{1999, false}, Case{2000, true}, Case{UINT64_MAX, true}}) {
    SCOPED_TRACE(c.now);
    const std::string json = invite_summary_json(r, c.now);
    EXPECT_NE(json.find(c.expired ? "\"expired\":true" : "\"expired\":false"), std::string::npos);
  }
  const std::string json = invite_summary_json(r, 0);
  // A section that is not offered stays in the output as null, so readers find the same keys for
  // each invite here.
  for (const char* absent : {"\"channel\":null", "\"relay\":null", "\"subnet\":null",
                             "\"intended_subject\":null", "\"bearer\":true",
                             "\"approval\":\"preauthorized\"", "\"relations\":[\"Zori\"]"}) {
    EXPECT_NE(json.find(absent), std::string::npos) << absent;
  }
}

}  // namespace invite_summary_test
}  // namespace zev
