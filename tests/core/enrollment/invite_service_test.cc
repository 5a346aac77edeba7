/*
 * Runs the operator's invite requests against a service with a real ledger in a temporary
 * directory and a clock set by hand, and compares the replies as exact text. ServiceFixture puts
 * offers, claims and receipts straight into the ledger, tied together by a seed byte that fills
 * the nonce; the requests under test then go through run. The request tables are sequences, so a
 * row sees the state that earlier rows left and cannot be moved freely. The remaining tests cover
 * the files kept beside the ledger: org offers, relation records and stored certificates.
 */
#include "core/enrollment/invite_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "core/enrollment/enrollment_test_support.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/org_credential_stash.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "support/temp_dir.h"

namespace zev {
namespace invite_service_test {

using namespace enrollment_test;
using testing::TempDir;

constexpr uint64_t kInside = 1500;  // inside every offer's window 1000..2000

// Fills the whole key with the intent byte first and then lays the device's id over the front, so
// the order of the two steps matters. The front is what the service reports as the claim's
// subject.
ClaimKey claim_by(const EntityKeypair& device, uint8_t intent) {
  ClaimKey k;
  k.fill(intent);
  std::copy(device.entity_id().bytes.begin(), device.entity_id().bytes.end(), k.begin());
  return k;
}

std::string subject_hex(const EntityKeypair& k) { return hex_encode(k.entity_id().span()); }

using testing::mode_of;

// A node's invite service over a real ledger and a manual wall clock.
struct ServiceFixture {
  // Members are destroyed in reverse order, so the service goes first and the directory with its
  // ledger last. Moving tmp below the service would delete the files while the ledger is still
  // alive.
  TempDir tmp;
  std::string ledger_dir = tmp / "ledger";
  ManualClock clock{Instant{}, WallTime{std::chrono::seconds(kInside)}};
  std::unique_ptr<InviteService> service;

  // The file operations are handed to the service only; the ledger is created without them.
  explicit ServiceFixture(FileOps& ops = default_file_ops()) {
    auto ledger = EnrollmentLedger::create(ledger_dir, issuer_keypair().entity_id(), {});
    // An ASSERT cannot be used in a constructor, because it returns from the function it stands
    // in.
    EXPECT_TRUE(ledger.ok());
    service = std::make_unique<InviteService>(std::move(ledger).value(),
                                              org_dir_for(ledger_dir), clock, ops);
  }

  // The seed is the offer's identity within a test: it fills the nonce by which claim and issue
  // find the offer again, so each offer in a fixture takes its own seed. The scope is the same for
  // all of them.
  OfferId offer(uint8_t seed, ApprovalMode approval) {
    OfferTerms t;
    t.issued_at = 1000;
    t.expires_at = 2000;
    t.approval = approval;
    t.nonce.fill(seed);
    t.invite_digest.fill(seed);
    t.invite_scope.fill(0x5c);
    return service->ledger.record_offer(t, kInside).value();
  }
  // Returns void because ASSERT_TRUE needs it. A failure here ends this helper but not the test
  // that called it.
  void claim(uint8_t seed, const ClaimKey& key) {
    InviteNonce n;
    n.fill(seed);
    ASSERT_TRUE(service->ledger.claim(n, key, kInside).ok());
  }
  // Needs a claim by the same key that is ready to be issued, which a preauthorized offer reaches
  // as soon as it is claimed. The ten bytes are an arbitrary payload.
  ReceiptId issue(uint8_t seed, const ClaimKey& key) {
    InviteNonce n;
    n.fill(seed);
    return service->ledger.issue(n, key, Bytes(10, 1), kInside).value();
  }

  // The request has to be valid JSON, as the parse result is unwrapped unchecked. Errors get a
  // prefix so that one expected string per row covers both outcomes.
  std::string run(std::string_view op, const std::string& request) {
    auto r = invite_ledger_task(*service, op, read_strict_json(request).value());
    return r ? *r : "error: " + r.error();
  }
};

// Member values are inserted as raw JSON, so a string has to pass through json_text first. That
// lets a row send a bare 7 where a string is expected.
std::string request(std::initializer_list<std::pair<std::string, std::string>> members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // The opening brace alone has size 1; anything longer means that a member is already there and
    // a comma is due.
    if (out.size() > 1) out += ',';
    append_json_string(out, k);
    out += ':';
    out += v;
  }
  return out + "}";
}
std::string json_text(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

TEST(InviteService, OperationsAnswerWithExactReplies) {
  ServiceFixture f;
  const ClaimKey mine = claim_by(device_keypair(), 0x11);
  const ClaimKey theirs = claim_by(other_keypair(), 0x22);
  const std::string me = subject_hex(device_keypair());
  const std::string them = subject_hex(other_keypair());

  // Five offers in different stages: waiting for approval, ready, issued, never claimed, and
  // claimed by the other device. The ledger lists them in this order, which the checks after the
  // table rely on.
  const OfferId pending = f.offer(1, ApprovalMode::RequireApproval);
  f.claim(1, mine);
  // Preauthorized, so the claim needs no approval. Trying to approve it is answered as "no claim
  // awaiting approval".
  const OfferId ready = f.offer(2, ApprovalMode::Preauthorized);
  f.claim(2, mine);
  const OfferId issued = f.offer(3, ApprovalMode::Preauthorized);
  f.claim(3, mine);
  const ReceiptId receipt = f.issue(3, mine);
  const OfferId unclaimed = f.offer(4, ApprovalMode::RequireApproval);
  const OfferId to_deny = f.offer(5, ApprovalMode::RequireApproval);
  f.claim(5, theirs);

  const std::string p = offer_id_text(pending);
  const std::string d = offer_id_text(to_deny);
  const std::string u = offer_id_text(unclaimed);
  const std::string i = offer_id_text(issued);
  // Ids are accepted in either case; the reply to this request prints the id in lower case.
  std::string upper = p;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));

  struct Case {
    std::string op;
    std::string request;
    std::string reply;
  };
  // The row with the doubled "0x" prefix approves the first offer, so the same approval right
  // after it finds nothing pending. Revoking an offer twice gives the same answer twice. A subject
  // may carry "0x" prefixes but an offer id may not: "0x" plus 30 digits has the right length of
  // 32 and is still refused.
  const Case cases[] = {
      {"invite_statusx", "{}", "error: unknown invite operation"},
      {"", "{}", "error: unknown invite operation"},
      {"invite_status", request({{"offer_id", json_text(std::string(32, '0'))}}),
       "error: unknown offer"},
      {"invite_status", request({{"offer_id", json_text(p.substr(2))}}),
       "error: offer id must be 32 hex characters"},
      {"invite_status", request({{"offer_id", json_text(p + "00")}}),
       "error: offer id must be 32 hex characters"},
      {"invite_revoke", request({{"offer_id", json_text("0x" + p.substr(2))}}),
       "error: offer id must be 32 hex characters"},
      {"invite_revoke", "{}", "error: offer id must be 32 hex characters"},
      {"invite_status", request({{"offer_id", json_text(upper)}}),
       "{\"offers\":[{\"approval\":\"require_approval\",\"expires_at\":2000,"
       "\"intended_subject\":null,\"offer_id\":\"" + p + "\",\"receipt_id\":null,"
       "\"state\":\"pending_approval\",\"subject\":\"" + me + "\"}]}"},
      {"invite_approve", request({{"offer_id", json_text(p)}, {"subject", json_text(them)}}),
       "error: the pending claim is from a different subject"},
      {"invite_approve", request({{"offer_id", json_text(p)}, {"subject", json_text(me.substr(1))}}),
       "error: subject must be a full 64-hex entity id"},
      {"invite_approve", request({{"offer_id", json_text(p)}, {"subject", "7"}}),
       "error: subject must be a full 64-hex entity id"},
      {"invite_approve", request({{"offer_id", json_text(p)}, {"subject", json_text("0x0x" + me)}}),
       "{\"offer_id\":\"" + p + "\",\"state\":\"approved\"}"},
      {"invite_approve", request({{"offer_id", json_text(p)}, {"subject", json_text(me)}}),
       "error: offer has no claim awaiting approval"},
      {"invite_approve", request({{"offer_id", json_text(offer_id_text(ready))},
                                  {"subject", json_text(me)}}),
       "error: offer has no claim awaiting approval"},
      {"invite_deny", request({{"offer_id", json_text(u)}, {"subject", json_text(me)}}),
       "error: offer has no claim awaiting approval"},
      {"invite_deny", request({{"offer_id", json_text(std::string(32, 'f'))},
                               {"subject", json_text(me)}}),
       "error: unknown offer"},
      {"invite_deny", request({{"offer_id", json_text(d)}, {"subject", json_text(me)}}),
       "error: the pending claim is from a different subject"},
      {"invite_deny", request({{"offer_id", json_text(d)}, {"subject", json_text(them)}}),
       "{\"offer_id\":\"" + d + "\",\"state\":\"denied\"}"},
      {"invite_revoke", request({{"offer_id", json_text(i)}}),
       "error: invitation already issued as receipt " + offer_id_text(receipt)},
      {"invite_revoke", request({{"offer_id", json_text(u)}}),
       "{\"offer_id\":\"" + u + "\",\"state\":\"revoked\"}"},
      {"invite_revoke", request({{"offer_id", json_text(u)}}),
       "{\"offer_id\":\"" + u + "\",\"state\":\"revoked\"}"},
      {"invite_revoke", request({{"offer_id", json_text(d)}}),
       "{\"offer_id\":\"" + d + "\",\"state\":\"revoked\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.request);
    EXPECT_EQ(f.run(c.op, c.request), c.reply);
  }

  // States after the table, in ledger order; the revoked offer never claimed
  // shows no subject; revoking the denied one answered "revoked" but left it
  // denied, with its claimant.
  auto status = read_strict_json(f.run("invite_status", "{}")).value();
  // Asserted before the indexing below; the only member is the "offers" list.
  ASSERT_EQ(status.members.size(), 1u);
  const auto& rows = status.members[0].value.items;
  ASSERT_EQ(rows.size(), 5u);
  // Hands out references, so an absent key needs an object that outlives the call; the static
  // value serves for that.
  auto field = [](const JsonValue& row, std::string_view key) -> const JsonValue& {
    for (const auto& m : row.members) {
      if (m.key == key) return m.value;
    }
    static const JsonValue missing;
    return missing;
  };
  // The first offer was approved by the table and the second was preauthorized; both routes end in
  // "ready".
  const char* states[] = {"ready", "ready", "issued", "revoked", "denied"};
  for (size_t n = 0; n < rows.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(field(rows[n], "state").text, states[n]);
  }
  EXPECT_EQ(field(rows[2], "receipt_id").text, offer_id_text(receipt));
  EXPECT_EQ(field(rows[3], "subject").kind, JsonValue::Kind::Null);
  EXPECT_EQ(field(rows[4], "subject").text, them);
}

TEST(InviteService, EmptyLedgerListsNoOffersAndAnExpiredApprovalFails) {
  ServiceFixture f;
  EXPECT_EQ(f.run("invite_status", "{}"), "{\"offers\":[]}");
  const OfferId o = f.offer(1, ApprovalMode::RequireApproval);
  f.claim(1, claim_by(device_keypair(), 0x11));
  // Exactly the offer's expires_at. The end of the window is exclusive, so an approval in that
  // second is already too late. The helpers pass their own time to the ledger, so the claim above
  // was still made at 1500.
  f.clock.set_wall(WallTime{std::chrono::seconds(2000)});
  EXPECT_EQ(f.run("invite_approve", request({{"offer_id", json_text(offer_id_text(o))},
                                             {"subject", json_text(subject_hex(device_keypair()))}})),
            "error: invitation has expired");
}

TEST(InviteService, OrgOfferRecordBlocksApprovalBeforeTheSubjectIsRead) {
  ServiceFixture f;
  const OfferId o = f.offer(1, ApprovalMode::RequireApproval);
  ByteArray<32> org{};
  org.fill(0x0a);
  // This file alone marks the offer as an org invite; the terms in the ledger say nothing about
  // it.
  ASSERT_TRUE(write_org_offer_record(f.service->offers_dir, o, EntityId(org)).ok());
  // The request has no subject and the offer no claim, yet the reply is about the org, so that
  // check comes before both.
  const std::string reply = f.run("invite_approve", request({{"offer_id", json_text(offer_id_text(o))}}));
  EXPECT_EQ(reply,
            "error: this invite offers an org membership, which only the org root can sign: "
            "approve it with `zev-edev org approve <offer> --subject <entity> --org-key <file>`");
  // Deny is not gated: it gets as far as the subject.
  EXPECT_EQ(f.run("invite_deny", request({{"offer_id", json_text(offer_id_text(o))}})),
            "error: subject must be a full 64-hex entity id");
}

TEST(InviteService, OrgOfferRecordReadsOnlyExactly64Digits) {
  TempDir tmp;
  const std::string dir = tmp / "offers";
  OfferId o{};
  o.fill(0x42);
  const std::string path = dir + "/" + offer_id_text(o);
  // Upper-case digits on purpose: the id read back is encoded in lower case, which shows that the
  // text was parsed and not just passed through.
  const std::string digits = repeated(64, 'A');
  struct Case {
    std::string content;
    bool found;
  };
  // Blanks and newlines around the digits are ignored, but a newline after the 30th digit is not.
  // The "0x" row is 64 characters long with only 62 digits behind the prefix, so a length check
  // alone would let it pass.
  const Case cases[] = {
      {digits, true},
      {" \n" + digits + "\n", true},
      {digits.substr(1), false},
      {digits.substr(0, 30) + "\n" + digits.substr(30), false},
      {"0x" + digits.substr(2), false},
      {"", false},
  };
  ::mkdir(dir.c_str(), 0700);
  // The directory exists and the record does not: an offer without a record simply has no org.
  EXPECT_FALSE(read_org_offer_record(dir, o).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The stream is a temporary that closes at the end of the statement, so the content is in the
    // file before it is read back.
    std::ofstream(path, std::ios::trunc) << c.content;
    auto org = read_org_offer_record(dir, o);
    ASSERT_EQ(org.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(hex_encode(org->span()), repeated(64, 'a'));
    }
  }
}

TEST(InviteService, SideRecordsAreOwnerOnlyEvenUnderUmaskZero) {
  TempDir tmp;
  const std::string org_dir = org_dir_for(tmp / "ledger");
  EXPECT_EQ(org_dir, tmp / "ledger.org");
  OfferId o{};
  o.fill(0x42);
  ByteArray<32> org{};
  org.fill(0x0a);
  // With a mask of zero the system takes no permission bits away, so the modes below are those the
  // code asked for. The old mask is put back before the first ASSERT, since a failed one returns
  // early and would leave the whole process with mask 0.
  const mode_t old = ::umask(0);
  auto wrote = write_org_offer_record(org_dir + "/offers", o, EntityId(org));
  auto json = read_strict_json("{\"org\":null,\"relations\":[\"Zori\"],\"standalone\":false}");
  auto wrote_json = write_ledger_json(org_dir + "/relations", o, json.value());
  ::umask(old);
  ASSERT_TRUE(wrote.ok());
  ASSERT_TRUE(wrote_json.ok());
  // Neither directory existed before, so the parent created on the way must be as restricted as
  // the one holding the records.
  EXPECT_EQ(mode_of(org_dir), 0700u);
  EXPECT_EQ(mode_of(org_dir + "/offers"), 0700u);
  EXPECT_EQ(mode_of(org_dir + "/offers/" + offer_id_text(o)), 0600u);
  EXPECT_EQ(mode_of(org_dir + "/relations/" + offer_id_text(o) + ".json"), 0600u);
  auto back = read_ledger_json(org_dir + "/relations", o);
  ASSERT_TRUE(back.has_value());
  std::string text;
  append_json_value(text, *back);
  // The members come back in the same order and with the null kept, so the text can be compared as
  // a whole.
  EXPECT_EQ(text, "{\"org\":null,\"relations\":[\"Zori\"],\"standalone\":false}");

  // A record cut off in the middle reads as no record, not as a partly filled one.
  std::ofstream(org_dir + "/relations/" + offer_id_text(o) + ".json", std::ios::trunc) << "{";
  EXPECT_FALSE(read_ledger_json(org_dir + "/relations", o).has_value());
}

TEST(InviteService, UnprovenDirectoryFlushIsAFailure) {
  TempDir tmp;
  FaultyFileOps ops(default_file_ops());
  // Until the directory is flushed, a crash could lose the new file's name even though its content
  // is on disk. The write may therefore not report success, and the error code has to reach the
  // caller.
  ops.fail_nth(FileOp::Fsync, 2, EIO);  // the file's flush passes, the directory's fails
  OfferId o{};
  o.fill(0x42);
  auto wrote = write_org_offer_record(tmp / "offers", o, EntityId(), ops);
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error().code, EIO);
}

TEST(InviteService, OrgDirReplacesTheLedgersExtension) {
  struct Case {
    std::string ledger;
    std::string org;
  };
  // Only the last path component counts, and only its last dot: "ledger.a.b" loses ".b" alone. A
  // dot in a parent directory is ignored, and the leading dot of ".ledger" belongs to the name, so
  // ".org" is added to it.
  const Case cases[] = {
      {"/s/ledger", "/s/ledger.org"},
      {"/s/ledger.d", "/s/ledger.org"},
      {"/s.x/ledger", "/s.x/ledger.org"},
      {"/s/.ledger", "/s/.ledger.org"},
      {"ledger.a.b", "ledger.a.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ledger);
    EXPECT_EQ(org_dir_for(c.ledger), c.org);
  }
}

// Builds a signed certificate that starts at 1000. The end is a parameter so that a caller can ask
// for a period that is too long.
OrgMembershipCert org_cert(const OrgKeypair& org, const EntityId& member, uint64_t not_after) {
  OrgMembershipCert c;
  c.org_id = org.org_id();
  c.member_entity_id = member.bytes;
  c.not_before = 1000;
  c.not_after = not_after;
  c.generation = 9;
  c.nonce.fill(0x77);
  // The fields have to be final here, because the signature covers the first kSignedSize bytes of
  // this encoding. The signature is then stored in the struct, and cert_hex encodes it a second
  // time with the signature in place.
  const auto body = c.encode();
  c.signature = org.sign_document(OrgMembershipCert::kLabel,
                                  ByteSpan(body.data(), OrgMembershipCert::kSignedSize));
  return c;
}

std::string cert_hex(const OrgMembershipCert& c) { return hex_encode(c.encode()); }

std::string audience_hex(const OwnerAudienceCredential& a) { return hex_encode(a.encode().span()); }

TEST(InviteService, OrgApprovalKeepsTheCertificateThenApproves) {
  ServiceFixture f;
  ByteArray<32> seed{};
  // Two seeds give two different orgs with fixed keys; the second supplies a certificate and an
  // audience that belong to the wrong org.
  seed.fill(0x0a);
  const OrgKeypair org = OrgKeypair::from_seed(seed);
  seed.fill(0x0b);
  const OrgKeypair other_org = OrgKeypair::from_seed(seed);
  const std::string org_hex = hex_encode(org.org_id());
  const ClaimKey mine = claim_by(device_keypair(), 0x11);
  const std::string me = subject_hex(device_keypair());
  const std::string them = subject_hex(other_keypair());

  // Gets no org record below, so the org operations must turn it away although it has a pending
  // claim. The third offer is the opposite case, with a record but no claim.
  const OfferId plain = f.offer(1, ApprovalMode::RequireApproval);
  f.claim(1, mine);
  const OfferId org_offer = f.offer(2, ApprovalMode::RequireApproval);
  const OfferId unclaimed = f.offer(3, ApprovalMode::RequireApproval);
  for (const OfferId& o : {org_offer, unclaimed}) {
    ASSERT_TRUE(write_org_offer_record(f.service->offers_dir, o, EntityId(org.org_id())).ok());
  }
  f.claim(2, mine);
  // A relation record written at creation gets the approved generation.
  auto record = read_strict_json("{\"channel\":null,\"org\":\"" + org_hex +
                                 "\",\"relations\":[\"Zori\",\"Org\"],\"standalone\":false,"
                                 "\"subnet\":null}");
  ASSERT_TRUE(write_ledger_json(f.service->relations_dir, org_offer, record.value()).ok());

  const std::string o = offer_id_text(org_offer);
  const OrgMembershipCert good = org_cert(org, device_keypair().entity_id(), 5000);
  const std::string good_hex = cert_hex(good);
  const OwnerAudienceCredential audience = OwnerAudienceCredential::generate(org.org_id());
  const OwnerAudienceCredential foreign = OwnerAudienceCredential::generate(other_org.org_id());
  // Two hex digits less is one byte less: still valid hex, so it gets past the hex check and fails
  // on its length, 96 bytes instead of 97.
  const std::string short_audience = audience_hex(audience).substr(2);

  struct Case {
    std::string op;
    std::string request;
    std::string reply;
  };
  // Order matters. The refusals up to the over-long certificate must leave the claim pending for
  // the rows that follow. That certificate runs for 63'072'001 seconds, one more than 730 days.
  // The row with the foreign audience stores its certificate and then fails, so the last
  // successful approval also shows that a retry with the same certificate works. After it nothing
  // is pending any more.
  const Case cases[] = {
      {"invite_org_pending", request({{"offer_id", json_text(offer_id_text(plain))}}),
       "error: that offer is not an org invite"},
      {"invite_org_pending", request({{"offer_id", json_text(offer_id_text(unclaimed))}}),
       "error: offer has no claim awaiting approval"},
      {"invite_org_pending", request({{"offer_id", json_text(o)}}),
       "{\"offer_id\":\"" + o + "\",\"org\":\"" + org_hex + "\",\"subject\":\"" + me + "\"}"},
      {"invite_org_approve",
       request({{"offer_id", json_text(o)}, {"subject", json_text(me)}, {"cert", json_text(good_hex.substr(1))}}),
       "error: malformed membership certificate"},
      {"invite_org_approve",
       request({{"offer_id", json_text(o)}, {"subject", json_text(me)}, {"cert", json_text(good_hex + "00")}}),
       "error: malformed membership certificate"},
      {"invite_org_approve", request({{"offer_id", json_text(o)}, {"subject", json_text(me)}}),
       "error: malformed membership certificate"},
      {"invite_org_approve",
       request({{"offer_id", json_text(offer_id_text(plain))}, {"subject", json_text(me)},
                {"cert", json_text(good_hex)}}),
       "error: that offer is not an org invite"},
      {"invite_org_approve",
       request({{"offer_id", json_text(o)}, {"subject", json_text(me)},
                {"cert", json_text(cert_hex(org_cert(other_org, device_keypair().entity_id(), 5000)))}}),
       "error: the certificate is for a different org than the invite offers"},
      {"invite_org_approve",
       request({{"offer_id", json_text(o)}, {"subject", json_text(them)},
                {"cert", json_text(cert_hex(org_cert(org, other_keypair().entity_id(), 5000)))}}),
       "error: the pending claim is from a different subject"},
      {"invite_org_approve",
       request({{"offer_id", json_text(o)}, {"subject", json_text(me)}, {"cert", json_text(good_hex)},
                {"audience", json_text("zz")}}),
       "error: malformed org audience"},
      {"invite_org_approve",
       request({{"offer_id", json_text(o)}, {"subject", json_text(me)}, {"cert", json_text(good_hex)},
                {"audience", json_text(short_audience)}}),
       "error: org audience: authority file corrupt: owner-audience.key (expected exactly 97 "
       "bytes, found 96)"},
      {"invite_org_approve",
       request({{"offer_id", json_text(o)}, {"subject", json_text(me)},
                {"cert", json_text(cert_hex(org_cert(org, device_keypair().entity_id(),
                                                  1000 + 63'072'001)))}}),
       "error: keeping the certificate: the certificate is not a valid membership for this "
       "claim's device"},
      // The certificate of this attempt stays; the claim stays pending.
      {"invite_org_approve",
       request({{"offer_id", json_text(o)}, {"subject", json_text(me)}, {"cert", json_text(good_hex)},
                {"audience", json_text(audience_hex(foreign))}}),
       "error: keeping the org audience: the audience belongs to a different org"},
      {"invite_org_pending", request({{"offer_id", json_text(o)}}),
       "{\"offer_id\":\"" + o + "\",\"org\":\"" + org_hex + "\",\"subject\":\"" + me + "\"}"},
      {"invite_org_approve",
       request({{"offer_id", json_text(o)}, {"subject", json_text(me)}, {"cert", json_text(good_hex)},
                {"audience", json_text(audience_hex(audience))}}),
       "{\"audience\":true,\"generation\":9,\"member\":\"" + me +
           "\",\"not_after\":5000,\"offer_id\":\"" + o + "\",\"org\":\"" + org_hex +
           "\",\"state\":\"approved\"}"},
      {"invite_org_approve",
       request({{"offer_id", json_text(o)}, {"subject", json_text(me)}, {"cert", json_text(good_hex)}}),
       "error: offer has no claim awaiting approval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.request);
    EXPECT_EQ(f.run(c.op, c.request), c.reply);
  }

  // A second stash over the same directory, so the checks read what is on disk. Entries are looked
  // up by the claim key, not by the offer id.
  OrgCredentialStash stash(f.service->certs_dir);
  EXPECT_EQ(stash.cert_for(mine), good);
  ASSERT_TRUE(stash.audience_for(mine).has_value());
  EXPECT_EQ(stash.audience_for(mine)->audience_handle, audience.audience_handle);
  auto after = read_ledger_json(f.service->relations_dir, org_offer);
  ASSERT_TRUE(after.has_value());
  std::string text;
  append_json_value(text, *after);
  // The generation 9 comes from the certificate; the other members of the record are kept as they
  // were.
  EXPECT_EQ(text, "{\"approved_generation\":9,\"channel\":null,\"org\":\"" + org_hex +
                      "\",\"relations\":[\"Zori\",\"Org\"],\"standalone\":false,\"subnet\":null}");
}

TEST(InviteService, OrgApprovalAfterExpiryKeepsTheCertificateOnly) {
  ServiceFixture f;
  ByteArray<32> seed{};
  seed.fill(0x0a);
  const OrgKeypair org = OrgKeypair::from_seed(seed);
  const ClaimKey mine = claim_by(device_keypair(), 0x11);
  const OfferId o = f.offer(1, ApprovalMode::RequireApproval);
  f.claim(1, mine);
  ASSERT_TRUE(write_org_offer_record(f.service->offers_dir, o, EntityId(org.org_id())).ok());
  // The claim was made in time, but the window closes before the approval arrives.
  f.clock.set_wall(WallTime{std::chrono::seconds(2000)});
  const OrgMembershipCert cert = org_cert(org, device_keypair().entity_id(), 5000);
  EXPECT_EQ(f.run("invite_org_approve",
                  request({{"offer_id", json_text(offer_id_text(o))},
                           {"subject", json_text(subject_hex(device_keypair()))},
                           {"cert", json_text(cert_hex(cert))}})),
            "error: invitation has expired");
  // The certificate is stored before the ledger is asked to approve. An approval that fails on
  // expiry therefore leaves the certificate behind, while the claim stays unapproved.
  EXPECT_EQ(OrgCredentialStash(f.service->certs_dir).cert_for(mine), cert);
  EXPECT_EQ(f.service->ledger.pending_claim(o).value(), mine);
}

TEST(InviteService, OperationJobReadsTheOpFromTheRequest) {
  ServiceFixture f;
  // A successful reply is passed on unchanged, while an error is wrapped in a JSON object, so the
  // caller gets JSON either way. An op that is not a string and a request that is not JSON are
  // both answered like an unknown operation.
  EXPECT_EQ(invite_operation_job(*f.service, "{\"op\":\"invite_status\"}"), "{\"offers\":[]}");
  EXPECT_EQ(invite_operation_job(*f.service, "{\"op\":7}"),
            "{\"error\":\"unknown invite operation\"}");
  EXPECT_EQ(invite_operation_job(*f.service, "not json"),
            "{\"error\":\"unknown invite operation\"}");
  EXPECT_EQ(invite_operation_job(*f.service, "{\"op\":\"invite_revoke\",\"offer_id\":\"0x\"}"),
            "{\"error\":\"offer id must be 32 hex characters\"}");
}

TEST(InviteService, MembersInventoryMatchesScopesAndOrgsFromRelationRecords) {
  ServiceFixture f;
  const ClaimKey mine = claim_by(device_keypair(), 0x11);
  // Writes a relation record by hand; an empty scope or org becomes JSON null.
  auto relation = [&](const OfferId& o, const std::string& scope, const std::string& org) {
    std::string text = "{\"org\":" + (org.empty() ? std::string("null") : json_text(org)) +
                       ",\"relations\":[\"Zori\"],\"standalone\":true,\"subnet\":" +
                       (scope.empty() ? std::string("null")
                                      : "{\"scope\":" + json_text(scope) + "}") +
                       "}";
    ASSERT_TRUE(write_ledger_json(f.service->relations_dir, o, read_strict_json(text).value()).ok());
  };
  const OfferId exact = f.offer(1, ApprovalMode::Preauthorized);
  f.claim(1, mine);
  f.issue(1, mine);
  relation(exact, "1.2", "");
  // "1.2.7" lies below "1.2" and has to be listed with it. The offer is never claimed, so the
  // inventory is not limited to issued receipts.
  const OfferId inner = f.offer(2, ApprovalMode::RequireApproval);
  relation(inner, "1.2.7", "ab");
  // "1.20" starts with the text "1.2" but is a different subnet, so scopes must be compared part
  // by part and not as plain string prefixes.
  const OfferId sibling = f.offer(3, ApprovalMode::Preauthorized);
  relation(sibling, "1.20", "");
  f.offer(4, ApprovalMode::Preauthorized);  // created before relation records: none

  auto inventory = members_inventory_job(*f.service, "subnet", "1.2");
  ASSERT_TRUE(inventory.ok());
  auto v = read_strict_json(*inventory).value();
  ASSERT_EQ(v.members.size(), 2u);
  // The exact scope and the one below it; the sibling is left out. The offer without a relation
  // record cannot be matched at all and is counted separately.
  ASSERT_EQ(v.members[0].value.items.size(), 2u);
  EXPECT_EQ(v.members[1].value.unsigned_value, 1u);
  const auto& first = v.members[0].value.items[0];
  std::string text;
  append_json_value(text, first);
  // The time 1500 is the one the fixture passes to the ledger, not the 1000 written in the offer's
  // terms.
  EXPECT_EQ(text, "{\"approved_generation\":null,\"issued_at\":1500,\"offer_id\":\"" +
                      offer_id_text(exact) + "\",\"relations\":[\"Zori\"],\"standalone\":true,"
                      "\"state\":\"issued\",\"subject\":\"" + subject_hex(device_keypair()) +
                      "\",\"subnet\":{\"scope\":\"1.2\"}}");
  text.clear();
  append_json_value(text, v.members[0].value.items[1]);
  EXPECT_NE(text.find("\"state\":\"offered\",\"subject\":null"), std::string::npos) << text;

  // No record names this org, yet the unrecorded offer is still counted: that number does not
  // depend on the filter.
  EXPECT_EQ(members_inventory_job(*f.service, "org", "cd").value(),
            "{\"issued\":[],\"unrecorded_offers\":1}");
  auto org = members_inventory_job(*f.service, "org", "ab");
  ASSERT_TRUE(org.ok());
  EXPECT_NE(org->find(offer_id_text(inner)), std::string::npos);
  EXPECT_EQ(org->find(offer_id_text(exact)), std::string::npos);
}

}  // namespace invite_service_test
}  // namespace zev
