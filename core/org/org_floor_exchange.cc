/*
 * Converts floor requests and the nodes' answers between structs and bytes, and lets a requester
 * check an answer against what it sent. The link between the two is a digest over the whole
 * encoded request, which the answer carries back. An answer is signed over its body under a label,
 * and the signature is then appended to that body. Both decoders check lengths and limits before
 * they copy variable-length data. Decoding an answer does not establish who made it;
 * check_org_floor_attestation does that.
 */
#include "core/org/org_floor_exchange.h"

#include <cstring>

#include "core/org/org_floors.h"
#include "platform/blake3.h"
#include "platform/le_codec.h"

namespace zev {

std::string OrgFloorRefusal::message() const {
  switch (kind) {
    case Kind::Malformed: return "malformed org floor request";
    case Kind::Stale: return "stale org floor request";
    case Kind::OtherNode: return "this request names another node";
    // The one kind whose text depends on bundle_error; the others leave that field unread.
    case Kind::BundleRejected: return std::string(zev::message(bundle_error));
    case Kind::PublicOnly: return "keypair is public-only; signing is not available";
    case Kind::SigningFailed: return "signature operation failed";
  }
  return "malformed org floor request";
}

Bytes OrgFloorRequest::encode() const {
  Bytes b(kFixedSize + bundle.size());
  std::memcpy(b.data(), kTag.data(), 4);
  le::store32(b.data() + 4, static_cast<uint32_t>(bundle.size()));
  uint8_t* p = b.data() + 8;
  // An empty vector may return a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (!bundle.empty()) std::memcpy(p, bundle.data(), bundle.size());
  p += bundle.size();
  std::memcpy(p, target.bytes.data(), 32);
  std::memcpy(p + 32, nonce.data(), 16);
  le::store64(p + 48, issued_at);
  return b;
}

Result<OrgFloorRequest, OrgFloorRefusal> OrgFloorRequest::decode(ByteSpan bytes) {
  const OrgFloorRefusal malformed{OrgFloorRefusal::Kind::Malformed};
  // The size test comes first because the tag and the length field together occupy the first 8
  // bytes.
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kTag.data(), 4) != 0) return err(malformed);
  const uint32_t len = le::load32(bytes.data() + 4);
  if (len > kMaxOrgFloorRequestBundle) return err(malformed);
  // The total must match exactly, so trailing bytes are refused and the copies below stay in
  // bounds. A bundle of 108 bytes, for example, needs a request of 172.
  if (bytes.size() != uint64_t{len} + kFixedSize) return err(malformed);
  OrgFloorRequest r;
  const uint8_t* p = bytes.data() + 8;
  r.bundle.assign(p, p + len);
  p += len;
  std::memcpy(r.target.bytes.data(), p, 32);
  std::memcpy(r.nonce.data(), p + 32, 16);
  r.issued_at = le::load64(p + 48);
  return r;
}

ByteArray<32> OrgFloorRequest::digest() const {
  // The digest covers the nonce and issued_at as well as the bundle, so sending the same bundle
  // again with a new nonce gives a different digest and an old answer no longer matches.
  return blake3_derive_key(kOrgFloorRequestDigestContext, encode());
}

std::string_view to_string(OrgFloorStatus s) {
  switch (s) {
    case OrgFloorStatus::Applied: return "applied";
    case OrgFloorStatus::NotMember: return "not_member";
    case OrgFloorStatus::Uncertain: return "uncertain";
    case OrgFloorStatus::Refused: return "refused";
  }
  return "refused";
}

Bytes OrgFloorAttestation::encode_body() const {
  Bytes b(kHeaderSize + kEntrySize * entries.size());
  std::memcpy(b.data(), kTag.data(), 4);
  std::memcpy(b.data() + 4, request_digest.data(), 32);
  std::memcpy(b.data() + 36, node.bytes.data(), 32);
  b[68] = static_cast<uint8_t>(status);
  std::memcpy(b.data() + 69, org.data(), 32);
  le::store32(b.data() + 101, static_cast<uint32_t>(entries.size()));
  uint8_t* p = b.data() + kHeaderSize;
  for (const auto& e : entries) {
    std::memcpy(p, e.member.bytes.data(), 32);
    le::store32(p + 32, e.floor);
    p += kEntrySize;
  }
  return b;
}

Bytes OrgFloorAttestation::signing_message() const {
  return org_transcript(kOrgFloorAttestationLabel, encode_body());
}

Bytes OrgFloorAttestation::to_wire() const {
  Bytes b = encode_body();
  b.insert(b.end(), signature.begin(), signature.end());
  return b;
}

Result<OrgFloorAttestation, std::string> OrgFloorAttestation::decode(ByteSpan wire) {
  const std::string malformed = "malformed org floor attestation";
  // 133 bytes are enough to read the status byte at 68 but not to hold the full header with a
  // signature; the count at 101 is read after the second length test.
  if (wire.size() < 69 + kSignatureSize || std::memcmp(wire.data(), kTag.data(), 4) != 0) {
    return err(malformed);
  }
  // Bounds the byte before the cast below turns it into a status. This relies on Refused staying
  // the highest value of the enum.
  if (wire[68] > static_cast<uint8_t>(OrgFloorStatus::Refused)) return err(malformed);
  if (wire.size() < kHeaderSize + kSignatureSize) return err(malformed);
  const uint32_t count = le::load32(wire.data() + 101);
  if (count > kMaxEntries) return err(malformed);
  // With the count capped, the product stays small. Two entries need 105 + 72 + 64 = 241 bytes.
  if (wire.size() != kHeaderSize + kEntrySize * count + kSignatureSize) return err(malformed);
  OrgFloorAttestation a;
  std::memcpy(a.request_digest.data(), wire.data() + 4, 32);
  std::memcpy(a.node.bytes.data(), wire.data() + 36, 32);
  a.status = static_cast<OrgFloorStatus>(wire[68]);
  std::memcpy(a.org.data(), wire.data() + 69, 32);
  a.entries.resize(count);
  const uint8_t* p = wire.data() + kHeaderSize;
  for (auto& e : a.entries) {
    std::memcpy(e.member.bytes.data(), p, 32);
    e.floor = le::load32(p + 32);
    p += kEntrySize;
  }
  // The loop has left p just past the last entry, where the signature starts, also when there are
  // no entries.
  std::memcpy(a.signature.data(), p, kSignatureSize);
  return a;
}

Result<OrgFloorAttestation, std::string> check_org_floor_attestation(ByteSpan wire,
                                                                     const EntityId& asked,
                                                                     const OrgFloorRequest& request) {
  ZEV_TRY_ASSIGN(OrgFloorAttestation a, OrgFloorAttestation::decode(wire));
  if (a.node != asked) return err(std::string("attested by a different node than the one asked"));
  if (a.request_digest != request.digest()) {
    return err(std::string("attestation is for a different request"));
  }
  // The bundle is decoded to learn its org; its own signature is not checked here. The org is read
  // after ok() has been tested, since a failed result holds no bundle.
  auto bundle = OrgFloors::decode(request.bundle);
  if (!bundle.ok() || bundle->org != a.org) {
    return err(std::string("attestation names a different org"));
  }
  // The key is the node id inside the answer, which was compared with the asked node above. The
  // signed bytes are rebuilt from the decoded fields, so encode_body must reproduce the received
  // body exactly.
  if (!a.node.verify(a.signing_message(), a.signature).ok()) {
    return err(std::string("attestation signature does not verify"));
  }
  return a;
}

}  // namespace zev
