/*
 * Covers issuing and decoding of membership receipts: a binary body followed by a 64-byte
 * signature over a label and that body. ReceiptFixture builds one good receipt from an invite and
 * its intent. The tests then read its fields back, damage it in chosen places to pin each refusal
 * text, and exchange signatures with PyNaCl. A damaged body is usually signed again, so that the
 * refusal comes from parsing and not from the signature.
 */
#include "core/enrollment/membership_receipt.h"

#include <gtest/gtest.h>

#include "core/enrollment/enrollment_test_support.h"
#include "platform/hex.h"
#include "support/python.h"

namespace zev {
namespace membership_receipt_test {

using namespace enrollment_test;

// The members initialise in declaration order and each uses the ones before it, so invite, intent
// and receipt must stay in this order.
struct ReceiptFixture {
  InviteRecord invite = mint(sample_terms());
  RedemptionIntent intent =
      RedemptionIntent::for_invite(invite, device_keypair().entity_id()).value();
  Bytes receipt = MembershipReceipt::issue(issuer_keypair(), invite, intent, 1234);

  // The receipt's body with `change` applied, signed by `signer`.
  Bytes resigned(Bytes body, const EntityKeypair& signer) const {
    // The label is part of the signed message but is not stored in the receipt.
    Signature sig = signer.sign(labelled_message(kReceiptSigningLabel, body));
    body.insert(body.end(), sig.begin(), sig.end());
    return body;
  }
  Bytes body() const { return Bytes(receipt.begin(), receipt.end() - 64); }
};

TEST(MembershipReceipt, IssuedReceiptDecodesWithItsFields) {
  ReceiptFixture f;
  // 4 tag bytes, four 32-byte values, a 16-byte trust domain id, a relation count, one relation
  // code and an 8-byte time make 158; the signature adds 64.
  ASSERT_EQ(f.receipt.size(), 222u);
  auto r = MembershipReceipt::decode(f.receipt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->issuer, issuer_keypair().entity_id());
  EXPECT_EQ(r->subject, device_keypair().entity_id());
  EXPECT_EQ(r->invite_digest, invite_digest(f.invite));
  EXPECT_EQ(r->intent_digest, f.intent.digest());
  EXPECT_EQ(r->trust_domain_id, f.invite.trust_domain_id);
  EXPECT_EQ(r->relations, f.invite.relations);
  EXPECT_EQ(r->issued_at, 1234u);
  EXPECT_EQ(r->raw, f.receipt);
}

TEST(MembershipReceipt, DecodeRefusesWithItsReasons) {
  ReceiptFixture f;
  // Offsets into the body: the tag fills 0 to 3, the issuer starts at 4, the relation count is at
  // 148, its single code at 149 and the time at 150.
  Bytes code5 = f.body();
  code5[149] = 5;
  Bytes extra = f.body();
  extra.push_back(0);
  Bytes zero_time = f.body();
  std::fill(zero_time.begin() + 150, zero_time.end(), 0);
  Bytes edited = f.receipt;
  // The body ends at 158, so byte 200 lies inside the signature.
  edited[200] ^= 1;
  Bytes wrong_tag = f.body();
  wrong_tag[3] = '2';
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;  // "ok" or the text
  } cases[] = {
      {"issued at 0", f.resigned(zero_time, issuer_keypair()), "ok"},
      // Decoding only asks that the named key signed; the bundle check asks which key.
      {"signed by the key it names",
       [&] {
         // The issuer field is overwritten with the other key's id and that same key signs, so
         // name and signature agree.
         Bytes b = f.body();
         auto other = other_keypair().entity_id();
         std::copy(other.bytes.begin(), other.bytes.end(), b.begin() + 4);
         return f.resigned(b, other_keypair());
       }(),
       "ok"},
      {"relation code 5", f.resigned(code5, issuer_keypair()), "bad relations"},
      {"a byte before the signature", f.resigned(extra, issuer_keypair()),
       "trailing receipt bytes"},
      {"edited signature", edited, "membership receipt signature is invalid"},
      {"signed by another key", f.resigned(f.body(), other_keypair()),
       "membership receipt signature is invalid"},
      {"63 bytes", Bytes(f.receipt.begin(), f.receipt.begin() + 63), "truncated receipt"},
      {"wrong tag", f.resigned(wrong_tag, issuer_keypair()), "bad receipt magic or version"},
      {"211 bytes", Bytes(f.receipt.begin(), f.receipt.begin() + 211), "truncated receipt"},
      {"212 bytes", Bytes(f.receipt.begin(), f.receipt.begin() + 212), "bad relations"},
      {"no time", f.resigned(Bytes(f.receipt.begin(), f.receipt.begin() + 150), issuer_keypair()),
       "truncated receipt"},
  };
  // The cut receipts show the order of checks. 211 bytes leave a 147-byte body, one short of the
  // fixed fields; 212 leave 148, which ends just before the relation count. Neither ends in a
  // valid signature, yet both report a parsing error, so parsing comes first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MembershipReceipt::decode(c.bytes);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message(), c.want);
  }
}

// The receipt's signature verifies under PyNaCl, and one PyNaCl makes decodes.
TEST(MembershipReceipt, SignatureMatchesPyNacl) {
  ReceiptFixture f;
  // The seed of 32 bytes 0x11 must be the issuer's, since verify raises on a mismatch. Cutting 72
  // bytes removes the time and the signature; the script then appends 99 as a little-endian time
  // and signs again.
  auto lines = testing::run_python_lines(
      "from nacl.signing import SigningKey\n"
      "sk = SigningKey(bytes([0x11]) * 32)\n"
      "label = b'zev-edev membership receipt v1'\n"
      "r = " +
      testing::py_bytes(f.receipt) +
      "\n"
      "sk.verify_key.verify(label + r[:-64], r[-64:])\n"
      "body = r[:-72] + (99).to_bytes(8, 'little')\n"
      "print((body + sk.sign(label + body).signature).hex())\n");
  ASSERT_EQ(lines.size(), 1u);
  auto r = MembershipReceipt::decode(hex_decode(lines[0]).value());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->issued_at, 99u);
}

}  // namespace membership_receipt_test
}  // namespace zev
