/*
 * Tests the ledger that stores enrollment offers and moves them through claim, approval, issue,
 * denial or revocation. Real ledgers run in temporary directories, and the tests compare the
 * returned text, the entries in memory and the snapshot file. Devices address an offer by its
 * nonce, operators by the offer id. Time is passed in as an argument, so window edges are tested
 * to the second, and a file layer with injected faults covers failing writes. A ledger owns its
 * directory while it lives, so reopening needs the earlier object closed first.
 */
#include "core/enrollment/enrollment_ledger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "core/enrollment/enrollment_test_support.h"
#include "core/node_state/b3sum_support.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "platform/le_codec.h"
#include "support/temp_dir.h"

namespace zev {
namespace enrollment_ledger_test {

using namespace enrollment_test;
using testing::TempDir;
using Kind = EnrollmentLedgerError::Kind;

constexpr uint64_t kNow = 1500;  // inside every test offer's window 1000..2000

// A file that cannot be opened gives empty bytes, not an error, so a missing snapshot shows up as
// a wrong size or a failed decode.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, ByteSpan b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The seed fills both nonce and invite digest, the two values that must be unique in a ledger.
// Different seeds give separate offers, and calling again with the same seed gives back the nonce
// of the earlier one.
OfferTerms terms_of(uint8_t seed, ApprovalMode approval = ApprovalMode::Preauthorized,
                    std::optional<EntityId> subject = std::nullopt) {
  OfferTerms t;
  t.issued_at = 1000;
  t.expires_at = 2000;
  t.approval = approval;
  t.nonce.fill(seed);
  t.invite_digest.fill(seed);
  t.invite_scope.fill(0x5c);
  t.intended_subject = subject;
  return t;
}

// The claim key starts with the device's entity id, and the ledger reports the claiming device
// from it; 0xdd fills whatever follows the id.
ClaimKey claim_of(const EntityKeypair& device) {
  ClaimKey k;
  k.fill(0xdd);
  std::copy(device.entity_id().bytes.begin(), device.entity_id().bytes.end(), k.begin());
  return k;
}

std::string text_of(const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); }

// Declared before the ledger in each test, so the ledger closes before the temporary directory
// goes away. The members are initialised in order: `dir` needs `tmp`.
struct LedgerFixture {
  TempDir tmp;
  // Just the path is made here; create() refuses a directory that already exists.
  std::string dir = tmp / "ledger";
  EntityId issuer = issuer_keypair().entity_id();
  ClaimKey mine = claim_of(device_keypair());
  ClaimKey theirs = claim_of(other_keypair());
  Bytes payload = Bytes(300, 0xb0);

  EnrollmentLedger create(LedgerLimits limits = {}, FileOps& ops = default_file_ops()) {
    auto r = EnrollmentLedger::create(dir, issuer, limits, ops);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
  }
  // The previous ledger must be destroyed first, or open() reports the storage as already owned.
  EnrollmentLedger reopen() {
    auto r = EnrollmentLedger::open(dir, issuer);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
  }
  Bytes snapshot() const { return read_bytes(dir + "/enrollment.snapshot"); }
};

enum class Start { Offered, Pending, Ready, Issued, Revoked, Denied };

// One offer brought into `start` by the operations themselves.
OfferId prepare(LedgerFixture& f, EnrollmentLedger& l, Start start) {
  // A claim on a preauthorized offer is ready at once, so a state that passes through a pending
  // claim needs an offer that requires approval.
  bool approval = start == Start::Pending || start == Start::Denied;
  OfferTerms t =
      terms_of(1, approval ? ApprovalMode::RequireApproval : ApprovalMode::Preauthorized);
  OfferId id = l.record_offer(t, kNow).value();
  if (start == Start::Offered) return id;
  if (start == Start::Revoked) {
    EXPECT_TRUE(l.revoke(id, kNow).ok());
    return id;
  }
  EXPECT_TRUE(l.claim(t.nonce, f.mine, kNow).ok());
  if (start == Start::Denied) {
    EXPECT_TRUE(l.deny(id, f.mine, kNow).ok());
  }
  if (start == Start::Issued) {
    EXPECT_TRUE(l.issue(t.nonce, f.mine, f.payload, kNow).ok());
  }
  return id;
}

// Every operation in every state: the exact text, or what succeeded.
TEST(EnrollmentLedger, EveryOperationInEveryState) {
  InviteNonce nonce;
  nonce.fill(1);
  const char* issued = "invitation already issued as receipt ";  // + the receipt id
  // Revoked and Denied answer ahead of the question who is claiming: another device is told of the
  // revocation or denial there, but hears `bound to a different claim` while the claim is pending,
  // ready or issued.
  struct Row {
    const char* op;
    std::function<std::string(LedgerFixture&, EnrollmentLedger&, const OfferId&)> run;
    const char* want[6];  // Offered, Pending, Ready, Issued, Revoked, Denied
  } rows[] = {
      {"claim",
       [&](auto& f, auto& l, auto&) {
         // Claiming again with the same key is not an error while the claim stands: it reports how
         // far the claim has come, so a device may retry.
         auto r = l.claim(nonce, f.mine, kNow);
         if (!r.ok()) return r.error().message();
         return std::string(r->kind == ClaimOutcome::Kind::Ready              ? "ready"
                            : r->kind == ClaimOutcome::Kind::AwaitingApproval ? "awaiting"
                                                                              : "already issued");
       },
       {"ready", "awaiting", "ready", "already issued", "invitation was revoked",
        "invitation claim was denied"}},
      {"claim by another device",
       [&](auto& f, auto& l, auto&) { return text_of(l.claim(nonce, f.theirs, kNow)); },
       {"ok", "invitation is bound to a different claim",
        "invitation is bound to a different claim", "invitation is bound to a different claim",
        "invitation was revoked", "invitation claim was denied"}},
      {"issue",
       [&](auto& f, auto& l, auto&) { return text_of(l.issue(nonce, f.mine, f.payload, kNow)); },
       {"invitation has not been claimed", "invitation claim requires approval", "ok", issued,
        "invitation was revoked", "invitation claim was denied"}},
      {"recover",
       [&](auto& f, auto& l, auto&) { return text_of(l.recover(nonce, f.mine, kNow)); },
       {"invitation has not been issued", "invitation has not been issued",
        "invitation has not been issued", "ok", "invitation was revoked",
        "invitation claim was denied"}},
      {"approve",
       [&](auto& f, auto& l, auto& id) { return text_of(l.approve(id, f.mine, kNow)); },
       {"invitation has not been claimed", "ok", "ok", issued, "invitation was revoked",
        "invitation claim was denied"}},
      {"deny",
       [&](auto& f, auto& l, auto& id) { return text_of(l.deny(id, f.mine, kNow)); },
       {"invitation has not been claimed", "ok", "invitation claim is not pending approval", issued,
        "invitation was revoked", "ok"}},
      {"revoke",
       [&](auto&, auto& l, auto& id) { return text_of(l.revoke(id, kNow)); },
       {"ok", "ok", "ok", issued, "ok", "ok"}},
      {"issued_claim",
       [&](auto&, auto& l, auto&) {
         auto r = l.issued_claim(nonce);
         return r.ok() ? std::string(r->debug()) : r.error().message();
       },
       {"invitation has not been issued", "invitation has not been issued",
        "invitation has not been issued", "", "invitation was revoked",
        "invitation claim was denied"}},
      {"pending_claim",
       [&](auto& f, auto& l, auto& id) {
         // Success with an empty optional means there is no pending claim, which differs from an
         // error; `*r` is the optional and `**r` the key inside.
         auto r = l.pending_claim(id);
         if (!r.ok()) return r.error().message();
         return std::string(!*r ? "none" : **r == f.mine ? "mine" : "other");
       },
       {"none", "mine", "none", "none", "none", "none"}},
  };
  const Start starts[] = {Start::Offered, Start::Pending, Start::Ready,
                          Start::Issued,  Start::Revoked, Start::Denied};
  for (const auto& row : rows) {
    for (size_t s = 0; s < 6; ++s) {
      SCOPED_TRACE(std::string(row.op) + " in state " + std::to_string(s));
      // Each cell gets a ledger of its own, since many operations change state: 9 operations in 6
      // states make 54 ledgers.
      LedgerFixture f;
      EnrollmentLedger l = f.create();
      OfferId id = prepare(f, l, starts[s]);
      // A copy from before the call, to compare with afterwards; it also supplies the receipt id,
      // which the table cannot know in advance.
      std::vector<LedgerEntry> before = l.entries();
      uint64_t counter = l.counter();
      std::string got = row.run(f, l, id);
      std::string want = row.want[s];
      // This compares the text, not the pointer, because `want` is a std::string. The receipt id
      // is made during prepare(), so it has to be added here.
      if (want == issued) {
        want += hex_encode(std::get<IssuedState>(before[0].state).receipt_id);
      } else if (std::string(row.op) == "issued_claim" && starts[s] == Start::Issued) {
        want = device_keypair().entity_id().debug();
      }
      EXPECT_EQ(got, want);
      // A refusal changes nothing, in memory or on disk.
      if (want != "ok" && want != "ready" && want != "awaiting") {
        EXPECT_EQ(l.entries(), before);
        EXPECT_EQ(l.counter(), counter);
      }
      // Whatever memory holds, the file holds.
      EXPECT_EQ(decode_ledger_snapshot(f.snapshot(), f.issuer).value().entries, l.entries());
    }
  }
}

TEST(EnrollmentLedger, SnapshotSizesAndDigest) {
  LedgerFixture f;
  EnrollmentLedger l = f.create();
  Bytes empty = f.snapshot();
  // 4 magic bytes, 2 for the version, 32 for the issuer, 8 for the counter and 4 more make the 50
  // bytes checked below; the 32-byte digest brings the file to 82.
  ASSERT_EQ(empty.size(), 82u);
  EXPECT_EQ(hex_encode(ByteSpan(empty).first(50)), hex_encode(as_bytes("RMEL")) + "0100" +
                                                       hex_encode(f.issuer.span()) +
                                                       "0000000000000000" + "00000000");
  auto digest = testing::b3sum({"--derive-key", std::string(kLedgerSnapshotContext)},
                               ByteSpan(empty).first(50));
  if (digest) {
    EXPECT_EQ(hex_encode(ByteSpan(empty).subspan(50)), *digest);
  }

  // The steps run on one ledger, so each size builds on the step before. A subject adds 32 bytes,
  // 147 against 115. Issuing replaces the 73 bytes of the claim by 105 + 4 + 300, the last being
  // the payload, and takes the file from 417 to 753 bytes.
  struct Step {
    const char* name;
    std::function<void(EnrollmentLedger&)> run;
    size_t size;
  } steps[] = {
      {"offer", [&](auto& l) { ASSERT_TRUE(l.record_offer(terms_of(1), kNow).ok()); }, 82 + 115},
      {"offer with a subject",
       [&](auto& l) {
         auto t = terms_of(2, ApprovalMode::RequireApproval, device_keypair().entity_id());
         ASSERT_TRUE(l.record_offer(t, kNow).ok());
       },
       82 + 115 + 147},
      {"claimed", [&](auto& l) { ASSERT_TRUE(l.claim(terms_of(1).nonce, f.mine, kNow).ok()); },
       82 + 115 + 73 + 147},
      {"issued",
       [&](auto& l) { ASSERT_TRUE(l.issue(terms_of(1).nonce, f.mine, f.payload, kNow).ok()); },
       82 + 115 + 105 + 4 + 300 + 147},
      {"denied",
       [&](auto& l) {
         ASSERT_TRUE(l.claim(terms_of(2).nonce, f.mine, kNow).ok());
         ASSERT_TRUE(l.deny(l.entries()[1].offer_id, f.mine, kNow).ok());
       },
       82 + 115 + 105 + 4 + 300 + 147 + 72},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.run(l);
    EXPECT_EQ(f.snapshot().size(), s.size);
  }
  // Each stored change raises the counter by one: two offers, two claims, one issue and one denial
  // make 6.
  EXPECT_EQ(l.counter(), 6u);
  EXPECT_EQ(le::load64(f.snapshot().data() + 38), 6u);
}

// Every single-byte change of a stored snapshot is refused as a whole: the
// version field as unsupported, everything else as corrupt; a foreign
// issuer with a fresh digest as a different issuer.
TEST(EnrollmentLedger, EverySingleByteFlipIsRefusedOnOpen) {
  LedgerFixture f;
  Bytes good;
  {
    // The inner scope closes the ledger, so the directory can be opened again below.
    EnrollmentLedger l = f.create();
    for (Start s : {Start::Offered, Start::Pending, Start::Issued, Start::Revoked, Start::Denied}) {
      OfferTerms t =
          terms_of(static_cast<uint8_t>(10 + static_cast<int>(s)),
                   s == Start::Pending || s == Start::Denied ? ApprovalMode::RequireApproval
                                                             : ApprovalMode::Preauthorized,
                   device_keypair().entity_id());
      OfferId id = l.record_offer(t, kNow).value();
      if (s == Start::Revoked) {
        ASSERT_TRUE(l.revoke(id, kNow).ok());
      }
      if (s != Start::Offered && s != Start::Revoked) {
        ASSERT_TRUE(l.claim(t.nonce, f.mine, kNow).ok());
      }
      if (s == Start::Issued) {
        ASSERT_TRUE(l.issue(t.nonce, f.mine, f.payload, kNow).ok());
      }
      if (s == Start::Denied) {
        ASSERT_TRUE(l.deny(id, f.mine, kNow).ok());
      }
    }
    good = f.snapshot();
  }
  // The undamaged file must open, or the refusals below would prove nothing. The temporary result
  // is destroyed here and gives up the directory.
  ASSERT_EQ(text_of(EnrollmentLedger::open(f.dir, f.issuer)), "ok");
  // Opening decodes with decode_ledger_snapshot; every flip is tried there,
  // a few through a real open.
  auto want_for = [](size_t i) {
    // Bytes 4 and 5 hold the version. Changing them breaks the digest as well, so the version has
    // to be judged before the digest to give its own message.
    return (i == 4 || i == 5) ? "enrollment ledger snapshot version is unsupported"
                              : "enrollment ledger snapshot is corrupt";
  };
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes b = good;
    b[i] ^= 0x01;
    ASSERT_EQ(text_of(decode_ledger_snapshot(b, f.issuer)), want_for(i)) << "byte " << i;
  }
  for (size_t i : {size_t{0}, size_t{4}, size_t{60}, good.size() - 1}) {
    SCOPED_TRACE(i);
    Bytes b = good;
    b[i] ^= 0x01;
    write_bytes(f.dir + "/enrollment.snapshot", b);
    EXPECT_EQ(text_of(EnrollmentLedger::open(f.dir, f.issuer)), want_for(i));
  }
  // Encoded properly for another identity, so version and digest are right and the issuer is what
  // differs.
  Bytes foreign = encode_ledger_snapshot(other_keypair().entity_id(), 3, {});
  write_bytes(f.dir + "/enrollment.snapshot", foreign);
  EXPECT_EQ(text_of(EnrollmentLedger::open(f.dir, f.issuer)),
            "enrollment ledger belongs to a different issuer");
}

TEST(EnrollmentLedger, CreateChecksLimitsAndPath) {
  // Each limit is tried at 0 and at one above its maximum; the last row takes all three maxima.
  struct Case {
    const char* name;
    LedgerLimits limits;
    std::string want;
  } cases[] = {
      {"capacity 0", {0, 65536, 16777216}, "enrollment ledger limits are invalid"},
      {"capacity 65537", {65537, 65536, 16777216}, "enrollment ledger limits are invalid"},
      {"payload 0", {4096, 0, 16777216}, "enrollment ledger limits are invalid"},
      {"payload 1048577", {4096, 1048577, 16777216}, "enrollment ledger limits are invalid"},
      {"snapshot 0", {4096, 65536, 0}, "enrollment ledger limits are invalid"},
      {"snapshot 67108865", {4096, 65536, 67108865}, "enrollment ledger limits are invalid"},
      {"largest", {65536, 1048576, 67108864}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerFixture f;
    EXPECT_EQ(text_of(EnrollmentLedger::create(f.dir, f.issuer, c.limits)), c.want);
    EXPECT_EQ(testing::list_names(f.tmp.path()).size(), c.want == "ok" ? 1u : 0u);
  }
  LedgerFixture f;
  // `l` has to stay alive: open() is refused below because this object still owns the storage.
  EnrollmentLedger l = f.create();
  EXPECT_EQ(text_of(EnrollmentLedger::create(f.dir, f.issuer, {})),
            "enrollment storage directory already exists");
  EXPECT_EQ(text_of(EnrollmentLedger::open(f.dir, f.issuer)),
            "enrollment storage is already owned");
  // rfind() with position 0 matches at the very start or not at all, so this tests the beginning
  // of the message and leaves the rest open.
  EXPECT_EQ(text_of(load_enrollment_ledger(f.tmp / "absent", false, f.issuer))
                .rfind("enrollment storage", 0),
            0u);
}

TEST(EnrollmentLedger, RecoveryWindowAndPayloadLimits) {
  LedgerFixture f;
  // The payload limit of 300 equals the size of the fixture's payload, so that one just fits while
  // 301 bytes are refused.
  EnrollmentLedger l = f.create({4096, 300, 16777216});
  OfferTerms t = terms_of(1);
  OfferId id = l.record_offer(t, kNow).value();
  ASSERT_TRUE(l.claim(t.nonce, f.mine, kNow).ok());
  EXPECT_EQ(text_of(l.issue(t.nonce, f.mine, {}, kNow)), "receipt payload size is invalid");
  EXPECT_EQ(text_of(l.issue(t.nonce, f.mine, Bytes(301, 1), kNow)),
            "receipt payload size is invalid");
  ReceiptId receipt = l.issue(t.nonce, f.mine, f.payload, kNow).value();
  // After expiry the same claim still learns its receipt and may recover.
  auto again = l.claim(t.nonce, f.mine, 5000);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (ClaimOutcome{ClaimOutcome::Kind::AlreadyIssued, receipt}));
  // The window lasts 86400 seconds from the issue: second 86399 is inside, second 86400 outside.
  // It does not depend on the offer's expiry, which has long passed by then.
  auto got = l.recover(t.nonce, f.mine, kNow + 86399);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->payload, f.payload);
  EXPECT_EQ(got->receipt_id, receipt);
  EXPECT_EQ(text_of(l.recover(t.nonce, f.mine, kNow + 86400)), "receipt recovery window is closed");
  EXPECT_EQ(text_of(l.recover(t.nonce, f.theirs, kNow)),
            "invitation is bound to a different claim");
  // Operator and redemption lookups do not mix their keys.
  EXPECT_EQ(text_of(l.revoke(t.nonce, kNow)), "unknown offer");
  EXPECT_EQ(text_of(l.claim(id, f.mine, kNow)), "unknown invitation");
}

// The recovery payload is dropped by the first write after its window, and
// only then; the entry itself stays.
TEST(EnrollmentLedger, WriteDropsPayloadsPastRecovery) {
  LedgerFixture f;
  EnrollmentLedger l = f.create();
  OfferTerms t = terms_of(1);
  l.record_offer(t, kNow).value();
  l.claim(t.nonce, f.mine, kNow).value();
  l.issue(t.nonce, f.mine, f.payload, kNow).value();
  OfferTerms later = terms_of(2);
  // The default expiry of 2000 would already be past at the time used below, and the offer would
  // be refused.
  later.expires_at = kNow + 200000;
  l.record_offer(later, kNow + 86399).value();
  EXPECT_TRUE(std::get<IssuedState>(l.entries()[0].state).payload.has_value());
  OfferTerms third = terms_of(3);
  third.expires_at = kNow + 200000;
  // Recording an unrelated offer does the cleaning, one second after the same operation still kept
  // the payload.
  l.record_offer(third, kNow + 86400).value();
  EXPECT_FALSE(std::get<IssuedState>(l.entries()[0].state).payload.has_value());
  { auto closed = std::move(l); }
  // Reopening shows that the removal reached the file, and that the claimant and the issued state
  // outlive the payload.
  EnrollmentLedger back = f.reopen();
  auto views = back.offer_views().value();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].state, OfferView::State::Issued);
  EXPECT_FALSE(views[0].payload_kept);
  EXPECT_EQ(views[0].claim_device, device_keypair().entity_id());
}

// At capacity the oldest entry that can no longer be issued makes room; an
// Issued entry never does, nor one still valid.
TEST(EnrollmentLedger, CapacityRetiresOnlyDeadEntries) {
  LedgerFixture f;
  EnrollmentLedger l = f.create({2, 65536, 16777216});
  OfferTerms issued = terms_of(1);
  l.record_offer(issued, kNow).value();
  l.claim(issued.nonce, f.mine, kNow).value();
  l.issue(issued.nonce, f.mine, f.payload, kNow).value();
  OfferTerms offered = terms_of(2);
  l.record_offer(offered, kNow).value();

  OfferTerms next = terms_of(3);
  next.expires_at = 9000;
  EXPECT_EQ(text_of(l.record_offer(next, kNow)), "enrollment ledger capacity exceeded");
  EXPECT_EQ(l.entries().size(), 2u);
  // Once the offered one has expired it is retired; its nonce is unknown then.
  ASSERT_EQ(text_of(l.record_offer(next, 2000)), "ok");
  ASSERT_EQ(l.entries().size(), 2u);
  // The issued entry is the older one and also past its expiry, yet it is kept and the offered one
  // behind it goes.
  EXPECT_EQ(l.entries()[0].nonce, issued.nonce);
  EXPECT_EQ(l.entries()[1].nonce, next.nonce);
  EXPECT_EQ(text_of(l.claim(offered.nonce, f.mine, 2000)), "unknown invitation");
  EXPECT_EQ(l.claim(offered.nonce, f.mine, 2000).error().refusal_code(),
            EnrollmentRefusal::InvalidProof);
  OfferTerms fourth = terms_of(4);
  fourth.expires_at = 9000;
  EXPECT_EQ(text_of(l.record_offer(fourth, 3000)), "enrollment ledger capacity exceeded");
}

TEST(EnrollmentLedger, RecordOfferRefusals) {
  LedgerFixture f;
  // With room for one entry the ledger is full after the first offer. The duplicates below are
  // still reported as already recorded, so that check comes ahead of capacity.
  EnrollmentLedger l = f.create({1, 65536, 16777216});
  OfferTerms t = terms_of(1);
  OfferTerms expired = terms_of(2);
  // The expiry is exclusive: an offer ending at 1500 is already expired at 1500.
  expired.expires_at = kNow;
  EXPECT_EQ(text_of(l.record_offer(expired, kNow)), "invitation has expired");
  ASSERT_EQ(text_of(l.record_offer(t, kNow)), "ok");
  // The nonce or the invite digest alone makes a duplicate, even when the other differs.
  OfferTerms same_nonce = terms_of(3);
  same_nonce.nonce = t.nonce;
  OfferTerms same_digest = terms_of(4);
  same_digest.invite_digest = t.invite_digest;
  EXPECT_EQ(text_of(l.record_offer(t, kNow)), "invitation already recorded");
  EXPECT_EQ(text_of(l.record_offer(same_nonce, kNow)), "invitation already recorded");
  EXPECT_EQ(text_of(l.record_offer(same_digest, kNow)), "invitation already recorded");
  EXPECT_EQ(text_of(l.record_offer(terms_of(5), kNow)), "enrollment ledger capacity exceeded");
  EXPECT_EQ(l.entries().size(), 1u);
  // A bound subject: nobody else moves the offer.
  LedgerFixture g;
  EnrollmentLedger m = g.create();
  OfferTerms bound = terms_of(6, ApprovalMode::Preauthorized, device_keypair().entity_id());
  m.record_offer(bound, kNow).value();
  EXPECT_EQ(text_of(m.claim(bound.nonce, g.theirs, kNow)), "claimant is not the intended subject");
  // The refused claimant must not bind the offer, or the intended device could not claim it later.
  EXPECT_TRUE(std::holds_alternative<OfferedState>(m.entries()[0].state));
  EXPECT_EQ(text_of(m.claim(bound.nonce, g.mine, 999)), "invitation is not yet valid");
  EXPECT_EQ(text_of(m.claim(bound.nonce, g.mine, 2000)), "invitation has expired");
  {
    // Recording needs random bytes; while this object lives they cannot be had, and the offer must
    // not be stored without them.
    FailingRandom failing;
    EXPECT_EQ(text_of(m.record_offer(terms_of(7), kNow)), "CSPRNG unavailable");
  }
  EXPECT_EQ(m.entries().size(), 1u);
}

// Deny ignores the clock; approve after expiry does not.
TEST(EnrollmentLedger, DenyAfterExpiryApproveNot) {
  LedgerFixture f;
  EnrollmentLedger l = f.create();
  OfferTerms t = terms_of(1, ApprovalMode::RequireApproval);
  OfferId id = l.record_offer(t, kNow).value();
  l.claim(t.nonce, f.mine, kNow).value();
  // The refused approval leaves the claim pending, so it can still be denied after expiry.
  EXPECT_EQ(text_of(l.approve(id, f.mine, 2000)), "invitation has expired");
  EXPECT_EQ(text_of(l.deny(id, f.mine, 2000)), "ok");
}

TEST(EnrollmentLedger, StoreFailures) {
  {
    SCOPED_TRACE("a failed write leaves memory as it was");
    LedgerFixture f;
    FaultyFileOps faulty(default_file_ops());
    EnrollmentLedger l = f.create({}, faulty);
    OfferTerms t = terms_of(1);
    l.record_offer(t, kNow).value();
    auto before = l.entries();
    // The new snapshot replaces the old by a rename, so a failure there leaves the old file in
    // place and the ledger usable.
    faulty.fail_nth(FileOp::Rename, 1, EIO);
    auto r = l.claim(t.nonce, f.mine, kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Storage);
    EXPECT_EQ(r.error().refusal_code(), EnrollmentRefusal::ServiceUnavailable);
    EXPECT_EQ(l.entries(), before);
    EXPECT_EQ(l.counter(), 1u);
    EXPECT_EQ(text_of(l.record_offer(terms_of(2), kNow)), "ok");  // usable again
  }
  {
    SCOPED_TRACE("a failed directory flush refuses everything until reopened");
    LedgerFixture f;
    FaultyFileOps faulty(default_file_ops());
    EnrollmentLedger l = f.create({}, faulty);
    OfferTerms t = terms_of(1);
    OfferId id = l.record_offer(t, kNow).value();
    // The directory flush comes after the rename: the new file is in place, but whether it would
    // survive a crash is unknown. The ledger cannot tell which state will last and refuses further
    // work.
    faulty.fail_path(FileOp::Fsync, f.dir, EIO);
    const std::string uncertain =
        "enrollment ledger durability uncertain; close and reopen before use";
    EXPECT_EQ(text_of(l.claim(t.nonce, f.mine, kNow)), uncertain);
    // Memory keeps the old state while the file already holds the new one, so carrying on could
    // contradict what is stored.
    EXPECT_TRUE(std::holds_alternative<OfferedState>(l.entries()[0].state));
    faulty.clear_faults();
    // The refusal outlasts the fault itself and covers the lookups below too, since they would
    // answer from outdated memory.
    EXPECT_EQ(text_of(l.revoke(id, kNow)), uncertain);
    EXPECT_EQ(text_of(l.offer_views()), uncertain);
    EXPECT_EQ(text_of(l.pending_claim(id)), uncertain);
    EXPECT_EQ(text_of(l.issued_claim(t.nonce)), uncertain);
    EXPECT_EQ(text_of(l.recover(t.nonce, f.mine, kNow)), uncertain);
    { auto closed = std::move(l); }
    // The write had landed: the reopened ledger holds the claim.
    EnrollmentLedger back = f.reopen();
    EXPECT_TRUE(std::holds_alternative<ClaimedState>(back.entries()[0].state));
  }
}

}  // namespace enrollment_ledger_test
}  // namespace zev
