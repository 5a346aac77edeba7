/*
 * Builds and parses the signed membership receipt. issue writes the fields in a fixed order, signs
 * them under the receipt label and appends the signature; decode walks the same offsets back,
 * insists that the lengths add up, and verifies last, with the issuer key found in the bytes
 * themselves. Both sides sign or verify through receipt_signed_message, so a change to the layout
 * has to reach the two together.
 */
#include "core/enrollment/membership_receipt.h"

#include <algorithm>

#include "platform/le_codec.h"

namespace zev {
namespace {

Bytes receipt_signed_message(ByteSpan body) { return labelled_message(kReceiptSigningLabel, body); }

ReceiptError receipt_malformed(std::string_view reason) {
  return {ReceiptError::Kind::Malformed, std::string(reason)};
}

}  // namespace

std::string ReceiptError::message() const {
  return kind == Kind::BadSignature ? "membership receipt signature is invalid" : reason;
}

Bytes MembershipReceipt::issue(const EntityKeypair& issuer, const InviteRecord& invite,
                               const RedemptionIntent& intent, uint64_t now_unix) {
  Bytes out;
  // 221 is 148 bytes before the relations, 1 count byte, 8 for the time and 64 for the signature;
  // three relations make 224.
  out.reserve(221 + invite.relations.size());
  LeWriter w(out);
  w.write_fixed(as_bytes("RMP1"));
  w.write_fixed(issuer.entity_id().span());
  w.write_fixed(intent.device.span());
  w.write_fixed(zev::invite_digest(invite));
  w.write_fixed(intent.digest());
  w.write_fixed(invite.trust_domain_id);
  append_relation_set(out, invite.relations);
  w.write_u64(now_unix);
  // Signs what out holds so far, so this has to come after the last field and before the signature
  // is appended.
  Signature sig = issuer.sign(receipt_signed_message(out));
  w.write_fixed(sig);
  return out;
}

Result<MembershipReceipt, ReceiptError> MembershipReceipt::decode(ByteSpan bytes) {
  if (bytes.size() < kSignatureSize) return err(receipt_malformed("truncated receipt"));
  if (bytes.size() < 68 || as_chars(bytes.first(4)) != "RMP1") {
    return err(receipt_malformed("bad receipt magic or version"));
  }
  // 212 is 148 + 64: from here on body has at least 148 bytes, which keeps the fixed copies and
  // subspan(148) in range.
  if (bytes.size() < 212) return err(receipt_malformed("truncated receipt"));
  ByteSpan body = bytes.first(bytes.size() - kSignatureSize);
  MembershipReceipt r;
  std::copy_n(body.begin() + 4, 32, r.issuer.bytes.begin());
  std::copy_n(body.begin() + 36, 32, r.subject.bytes.begin());
  std::copy_n(body.begin() + 68, 32, r.invite_digest.begin());
  std::copy_n(body.begin() + 100, 32, r.intent_digest.begin());
  std::copy_n(body.begin() + 132, 16, r.trust_domain_id.begin());
  size_t used = 0;
  auto relations = read_relation_set(body.subspan(148), &used);
  if (!relations.ok()) return err(receipt_malformed("bad relations"));
  r.relations = std::move(relations).value();
  size_t at = 148 + used;
  // Exactly eight bytes must be left. With two relations used is 3, at is 151 and body must be 159
  // bytes long.
  if (body.size() - at < 8) return err(receipt_malformed("truncated receipt"));
  r.issued_at = le::load64(body.data() + at);
  if (body.size() != at + 8) return err(receipt_malformed("trailing receipt bytes"));
  std::copy_n(bytes.end() - kSignatureSize, kSignatureSize, r.signature.begin());
  if (!r.issuer.verify(receipt_signed_message(body), r.signature).ok()) {
    return err(ReceiptError{ReceiptError::Kind::BadSignature, {}});
  }
  r.raw.assign(bytes.begin(), bytes.end());
  return r;
}

}  // namespace zev
