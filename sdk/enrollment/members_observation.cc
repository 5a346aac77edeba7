/*
 * Encodes, signs and decodes the members request and its attestation, and holds the checks each
 * side makes. Both messages follow one path: encode_body lays out the fields, signing_message puts
 * a label before them, to_wire appends the signature, and decode reads the same layout back by
 * offset, so encoder and decoder must change together. answer_members_request runs on the node
 * asked and check_members_attestation on the requester. The request's digest, copied into the
 * attestation, ties the two together. Refusals are plain error texts, while NotVerifier and
 * NotMember are signed answers.
 */
#include "sdk/enrollment/members_observation.h"

#include <cstring>

#include "platform/blake3.h"
#include "platform/le_codec.h"
#include "platform/saturating.h"

namespace zev {
namespace {

constexpr size_t kScopeFixed = 41;     // tag, kind, id, u32
constexpr size_t kRequestTail = 88;    // target, nonce, issued_at, requester
// Tag 4, digest 32, observer 32, observed_at 8, state 1 and subnet count 4.
constexpr size_t kObservationHead = 81;

// The label is part of what is signed but is not sent. As the two labels differ, a signature over
// a request cannot pass as one over an observation.
Bytes labelled(std::string_view label, const Bytes& body) {
  Bytes m(label.begin(), label.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

void put_id(Bytes& b, const EntityId& id) { b.insert(b.end(), id.bytes.begin(), id.bytes.end()); }

void put32(Bytes& b, uint32_t v) {
  uint8_t x[4];
  le::store32(x, v);
  b.insert(b.end(), x, x + 4);
}

void put64(Bytes& b, uint64_t v) {
  uint8_t x[8];
  le::store64(x, v);
  b.insert(b.end(), x, x + 8);
}

// Does no bounds check: the caller must already know that 32 bytes are readable at `p`.
EntityId id_at(const uint8_t* p) {
  EntityId id;
  std::memcpy(id.bytes.data(), p, 32);
  return id;
}

}  // namespace

// A subnet request has a body of 41 + 88 = 129 bytes. An org request adds 32 for each member, so
// two members make 193.
Bytes MembersRequest::encode_body() const {
  Bytes b(kTag.begin(), kTag.end());
  if (const auto* s = std::get_if<MembersSubnetScope>(&scope)) {
    b.push_back(0);
    put_id(b, s->authority);
    put32(b, s->subnet.value);
  } else {
    const auto& o = std::get<MembersOrgScope>(scope);
    b.push_back(1);
    put_id(b, o.org);
    // The count is not capped here; decode refuses a request with more than kMaxMembersEntries.
    put32(b, static_cast<uint32_t>(o.members.size()));
    for (const EntityId& m : o.members) put_id(b, m);
  }
  put_id(b, target);
  b.insert(b.end(), nonce.begin(), nonce.end());
  put64(b, issued_at);
  put_id(b, requester);
  return b;
}

Bytes MembersRequest::signing_message() const { return labelled(kMembersRequestLabel, encode_body()); }

Bytes MembersRequest::to_wire() const {
  Bytes b = encode_body();
  b.insert(b.end(), signature.begin(), signature.end());
  return b;
}

// Covers the signature too, so it must be taken after sign(); signing or changing the request
// later gives another digest.
ByteArray<32> MembersRequest::digest() const { return blake3_derive_key(kMembersRequestDigestContext, to_wire()); }

Status<EntityError> MembersRequest::sign(const EntityKeypair& signer) {
  // Set first because the requester is part of the signed bytes. It stays changed if signing then
  // fails.
  requester = signer.entity_id();
  ZEV_TRY_ASSIGN(signature, signer.try_sign(signing_message()));
  return {};
}

Result<MembersRequest, std::string> MembersRequest::decode(ByteSpan wire) {
  const std::string malformed = "malformed members request";
  // The size test comes first, so the tag and the kind byte are read only when present. The next
  // test makes room for the whole fixed scope, including the u32 at offset 37.
  if (wire.size() < 69 || std::memcmp(wire.data(), kTag.data(), 4) != 0 || wire[4] > 1) return err(malformed);
  if (wire.size() < 105) return err(malformed);
  MembersRequest r;
  const uint8_t* p = wire.data();
  // One slot with two meanings: the subnet id for kind 0, the member count for kind 1.
  const uint32_t field = le::load32(p + 37);
  size_t scope_end = kScopeFixed;
  if (wire[4] == 0) {
    r.scope = MembersSubnetScope{id_at(p + 5), SubnetId{field}};
  } else {
    // The count is capped before it sizes the reserve, so a short message cannot ask for a huge
    // allocation. Widening to size_t keeps the product from wrapping in 32 bits.
    if (field > kMaxMembersEntries || wire.size() < kScopeFixed + 32 * size_t{field}) return err(malformed);
    MembersOrgScope o{id_at(p + 5), {}};
    o.members.reserve(field);
    for (uint32_t i = 0; i < field; ++i) o.members.push_back(id_at(p + kScopeFixed + 32 * i));
    scope_end += 32 * size_t{field};
    r.scope = std::move(o);
  }
  // An exact match, so trailing bytes are refused as well as missing ones. From here on the
  // offsets count from the end of the scope.
  if (wire.size() != scope_end + kRequestTail + kSignatureSize) return err(malformed);
  p += scope_end;
  r.target = id_at(p);
  std::memcpy(r.nonce.data(), p + 32, 16);
  r.issued_at = le::load64(p + 48);
  r.requester = id_at(p + 56);
  std::memcpy(r.signature.data(), p + kRequestTail, kSignatureSize);
  return r;
}

std::string_view to_string(MembersState s) {
  switch (s) {
    case MembersState::Observed: return "observed";
    case MembersState::NotVerifier: return "not_verifier";
    case MembersState::NotMember: return "not_member";
  }
  // Reached only by a value outside the enum, which decode refuses before its cast.
  return "observed";
}

// Without entries the body is 81 + 4 = 85 bytes, as the org count is written even when it is 0.
// Each subnet entry adds 49 and each org entry 36.
Bytes MembersAttestation::encode_body() const {
  Bytes b(kTag.begin(), kTag.end());
  b.insert(b.end(), request_digest.begin(), request_digest.end());
  put_id(b, observer);
  put64(b, observed_at);
  b.push_back(static_cast<uint8_t>(state));
  put32(b, static_cast<uint32_t>(subnet_entries.size()));
  for (const SubnetMemberEntry& e : subnet_entries) {
    put_id(b, e.subject);
    put32(b, e.attachment.value);
    b.push_back(e.rights);
    put32(b, e.generation);
    put64(b, e.expires_at);
  }
  put32(b, static_cast<uint32_t>(org_entries.size()));
  for (const OrgMemberFloor& e : org_entries) {
    put_id(b, e.member);
    put32(b, e.floor);
  }
  return b;
}

Bytes MembersAttestation::signing_message() const { return labelled(kMembersObservationLabel, encode_body()); }

Bytes MembersAttestation::to_wire() const {
  Bytes b = encode_body();
  b.insert(b.end(), signature.begin(), signature.end());
  return b;
}

Result<MembersAttestation, std::string> MembersAttestation::decode(ByteSpan wire) {
  const std::string malformed = "malformed members observation";
  // Makes the fixed head readable, including the state at 76 and the count at 77. The exact length
  // is settled only once both counts are known.
  if (wire.size() < kObservationHead + kSignatureSize || std::memcmp(wire.data(), kTag.data(), 4) != 0) {
    return err(malformed);
  }
  const uint8_t* p = wire.data();
  if (p[76] > static_cast<uint8_t>(MembersState::NotMember)) return err(malformed);
  MembersAttestation a;
  std::memcpy(a.request_digest.data(), p + 4, 32);
  a.observer = id_at(p + 36);
  a.observed_at = le::load64(p + 68);
  a.state = static_cast<MembersState>(p[76]);
  const uint32_t k = le::load32(p + 77);
  size_t at = kObservationHead;
  // Every entry, the org count and the signature must still fit.
  if (k > kMaxMembersEntries || wire.size() < at + SubnetMemberEntry::kSize * size_t{k} + 4 + kSignatureSize) {
    return err(malformed);
  }
  a.subnet_entries.reserve(k);
  for (uint32_t i = 0; i < k; ++i, at += SubnetMemberEntry::kSize) {
    SubnetMemberEntry e;
    e.subject = id_at(p + at);
    e.attachment = SubnetId{le::load32(p + at + 32)};
    e.rights = p[at + 36];
    // Rights must be 1 to 7; a single entry outside that refuses the whole attestation.
    if (e.rights == 0 || e.rights > 7) return err(malformed);
    e.generation = le::load32(p + at + 37);
    e.expires_at = le::load64(p + at + 41);
    a.subnet_entries.push_back(e);
  }
  // In bounds because the check before the loop reserved these 4 bytes after the subnet entries.
  const uint32_t m = le::load32(p + at);
  at += 4;
  // With k = 1 and m = 2 the org entries start at 81 + 49 + 4 = 134 and end at 206, and the wire
  // must be exactly 270 bytes.
  if (m > kMaxMembersEntries || wire.size() != at + OrgMemberFloor::kSize * size_t{m} + kSignatureSize) {
    return err(malformed);
  }
  a.org_entries.reserve(m);
  for (uint32_t i = 0; i < m; ++i, at += OrgMemberFloor::kSize) {
    a.org_entries.push_back({id_at(p + at), le::load32(p + at + 32)});
  }
  std::memcpy(a.signature.data(), p + at, kSignatureSize);
  return a;
}

Result<MembersAttestation, std::string> answer_members_request(const MembersAnswerInput& in) {
  ZEV_TRY_ASSIGN(MembersRequest request, MembersRequest::decode(in.request));
  // With now at 1000, issued_at from 700 to 1300 passes, while 699 and 1301 are stale. Saturating
  // sums keep a time near the top of the range from wrapping round to a small one.
  if (request.issued_at > saturating_add(in.now, kMembersRequestSkewSecs) ||
      in.now > saturating_add(request.issued_at, kMembersRequestSkewSecs)) {
    return err(std::string("stale members request"));
  }
  if (!in.identity || request.target != in.identity->entity_id()) {
    return err(std::string("this request names another node"));
  }
  // Shows only that the named requester signed these bytes. Whether that requester may ask is
  // decided below for each scope.
  if (!request.requester.verify(request.signing_message(), request.signature).ok()) {
    return err(std::string("members request signature does not verify"));
  }
  MembersAttestation a;
  a.request_digest = request.digest();
  a.observer = in.identity->entity_id();
  a.observed_at = in.now;
  if (const auto* org = std::get_if<MembersOrgScope>(&request.scope)) {
    // An org's id is also its root's entity id, so the signer must equal it. This comes before the
    // membership test, so another signer is refused without learning whether this node belongs to
    // the org.
    if (request.requester != org->org) return err(std::string("the signer is not that org's root"));
    if (!in.org || *in.org != org->org.bytes) {
      a.state = MembersState::NotMember;
    } else {
      // One entry per member asked about, in the order asked, with duplicates repeated. decode has
      // already capped the list, so the answer fits the same limit. A missing floor map gives 0.
      for (const EntityId& m : org->members) {
        a.org_entries.push_back({m, in.floors ? floor_of(*in.floors, org->org.bytes, m) : 0});
      }
    }
  } else {
    const auto& subnet = std::get<MembersSubnetScope>(request.scope);
    const SubnetAuthorityConfig* found = nullptr;
    if (in.authorities) {
      for (const SubnetAuthorityConfig& c : *in.authorities) {
        // There is no break, so if several configs name this authority the last one counts.
        if (c.authority == subnet.authority.bytes) found = &c;
      }
    }
    // Without a config there are no roots to compare the signer with, so any requester with a
    // valid signature gets NotVerifier.
    if (!found) {
      a.state = MembersState::NotVerifier;
    } else {
      bool root = false;
      for (const auto& r : found->roots) root = root || r == request.requester.bytes;
      if (!root) return err(std::string("the signer is not a root of that subnet authority"));
      if (in.admitted) {
        for (const SubnetAdmissionRecord& r : *in.admitted) {
          // Stops at the most that decode accepts, so an answer with exactly 1,024 entries may
          // leave out later admissions.
          if (a.subnet_entries.size() == kMaxMembersEntries) break;
          if (r.authority != subnet.authority || !subnet.subnet.contains(r.subnet)) continue;
          // decode would refuse the whole attestation over one such entry, so it is left out here.
          if (r.rights == 0 || r.rights > 7) continue;  // not a listable admission
          a.subnet_entries.push_back({r.subject, r.subnet, r.rights, r.generation, r.not_after});
        }
      }
    }
  }
  // Comes last because the signature covers the state and all entries; any change to `a` after
  // this would break it.
  auto signed_by = in.identity->try_sign(a.signing_message());
  if (!signed_by.ok()) return err(std::string("keypair is public-only; signing is not available"));
  a.signature = *signed_by;
  return a;
}

Result<MembersAttestation, std::string> check_members_attestation(ByteSpan wire, const EntityId& asked,
                                                                  const MembersRequest& request) {
  ZEV_TRY_ASSIGN(MembersAttestation a, MembersAttestation::decode(wire));
  // The signature below is checked against the observer named in the message, so it proves nothing
  // about the node asked unless the two are equal.
  if (a.observer != asked) return err(std::string("observed by a different node than the one asked"));
  // `request` must be the signed request exactly as sent, since its signature is part of the
  // digest.
  if (a.request_digest != request.digest()) return err(std::string("observation is for a different request"));
  if (!a.observer.verify(a.signing_message(), a.signature).ok()) {
    return err(std::string("observation signature does not verify"));
  }
  return a;
}

}  // namespace zev
