/*
 * Mints signed invites and decodes them again, with one byte layout shared by both directions.
 * Minting checks the terms, draws a nonce, encodes the body, signs it and appends the signature,
 * then returns what decoding those bytes yields. Decoding reads the fields in exactly the order
 * they were encoded, refuses leftovers and verifies the signature last. It keeps the full bytes in
 * `raw`, from which the digest is later derived, so the encoder and the decoder must change
 * together.
 */
#include "core/enrollment/invite_record.h"

#include <algorithm>

#include "core/enrollment/host_port.h"
#include "platform/blake3.h"
#include "platform/le_codec.h"
#include "platform/random.h"
#include "platform/utf8.h"

namespace zev {
namespace {

constexpr std::string_view kInviteMagic = "RMM1";

// Takes the first N bytes and ignores the rest, which lets callers pass a longer span. The span
// must hold at least N; nothing here checks it.
template <size_t N>
ByteArray<N> invite_array(ByteSpan s) {
  ByteArray<N> a{};
  std::copy_n(s.begin(), N, a.begin());
  return a;
}

EntityId invite_entity(ByteSpan s) { return EntityId(invite_array<32>(s)); }

InviteError invite_truncated() { return InviteError::malformed("truncated"); }

void put_invite_text(Bytes& out, std::string_view s) {
  // A second writer on the caller's buffer: the text lands between the caller's own fields, after
  // a 32-bit length that read_string_u32 expects.
  LeWriter w(out);
  w.write_u32(static_cast<uint32_t>(s.size()));
  w.write_fixed(as_bytes(s));
}

Result<std::optional<std::string>, InviteError> read_invite_endpoint(LeReader& c) {
  auto flag = c.read_u8("endpoint flag");
  if (!flag) return err(invite_truncated());
  // Only 0 and 1 are accepted, so presence has one encoding; the other offer flags follow the same
  // rule.
  if (*flag > 1) return err(InviteError::malformed("bad endpoint flag"));
  if (*flag == 0) return std::optional<std::string>();
  auto text = c.read_string_u32("endpoint");
  if (!text) return err(InviteError::malformed("bad endpoint"));
  // Parsed only for the verdict. The text itself is kept, since a valid one comes back unchanged
  // anyway.
  auto parsed = parse_host_port(*text);
  if (!parsed.ok()) return err(InviteError::endpoint(message(parsed.error())));
  return std::optional<std::string>(std::move(*text));
}

// Relation and offer agreement, shared by minting and decoding.
Result<void, InviteError> check_invite_offers(const RelationSet& relations, bool subnet_offer,
                                              bool org_offer, ApprovalMode approval,
                                              const ChannelOffer* channel_offer) {
  // Compared both ways: a relation without its offer is refused, and so is an offer without its
  // relation.
  if (has_relation(relations, InviteRelation::Subnet) != subnet_offer) {
    return err(InviteError::relations("subnet relation and offer disagree"));
  }
  if (has_relation(relations, InviteRelation::Org) != org_offer) {
    return err(InviteError::relations("org relation and offer disagree"));
  }
  if (org_offer && approval == ApprovalMode::Preauthorized) {
    return err(InviteError::relations("an org relation requires operator approval"));
  }
  bool channel = has_relation(relations, InviteRelation::Channel);
  if (channel != (channel_offer != nullptr)) {
    return err(InviteError::relations("channel relation and offer disagree"));
  }
  if (channel) {
    bool alone = relations.size() == 1;
    // {Channel} passes and so does {Channel, Zori, Subnet}, but {Channel, Subnet} does not.
    if (!alone && !has_relation(relations, InviteRelation::Zori)) {
      return err(
          InviteError::relations("a channel relation rides with mesh membership or stands alone"));
    }
    // The pointer is set here, because the agreement check above has already returned otherwise.
    // Publish is 1 and subscribe 2, so 1 to 3 are the non-empty sets.
    if (channel_offer->rights < 1 || channel_offer->rights > 3) {
      return err(InviteError::relations("channel rights are publish and/or subscribe"));
    }
  }
  return {};
}

// Writes everything the signature covers, and not the signature. Each optional part is a flag byte
// followed by its fields only when the flag is 1. The nonce is passed apart from the terms because
// it is drawn anew for each mint.
void encode_invite_body(Bytes& out, const EntityId& issuer, const InviteTerms& t,
                        const InviteNonce& nonce) {
  LeWriter w(out);
  w.write_fixed(as_bytes(kInviteMagic));
  w.write_fixed(issuer.span());
  put_invite_text(out, t.trust_domain);
  w.write_fixed(t.trust_domain_id);
  w.write_u8(t.direct_endpoint ? 1 : 0);
  if (t.direct_endpoint) put_invite_text(out, *t.direct_endpoint);
  w.write_u8(t.relay ? 1 : 0);
  if (t.relay) {
    put_invite_text(out, t.relay->endpoint);
    w.write_fixed(t.relay->registration_id);
  }
  w.write_u8(t.subnet_offer ? 1 : 0);
  if (t.subnet_offer) {
    w.write_fixed(t.subnet_offer->authority.span());
    w.write_u32(t.subnet_offer->scope.value);
    w.write_u32(t.subnet_offer->topology_epoch);
    w.write_u8(t.subnet_offer->rights);
  }
  w.write_u8(t.org_offer ? 1 : 0);
  if (t.org_offer) w.write_fixed(t.org_offer->span());
  w.write_u8(t.channel_offer ? 1 : 0);
  if (t.channel_offer) {
    put_invite_text(out, t.channel_offer->name.text());
    // Derived from the name, never taken from the terms; decoding recomputes it and refuses a
    // mismatch.
    w.write_u64(channel_hash(t.channel_offer->name).value);
    w.write_fixed(t.channel_offer->token_root.span());
    w.write_u8(t.channel_offer->rights);
  }
  w.write_fixed(t.responder_key);
  w.write_fixed(nonce);
  w.write_u64(t.issued_at);
  w.write_u64(t.expires_at);
  w.write_u8(static_cast<uint8_t>(t.approval));
  w.write_u8(t.intended_subject ? 1 : 0);
  if (t.intended_subject) w.write_fixed(t.intended_subject->span());
  append_relation_set(out, t.relations);
}

// Signing and verifying both build their message here, so the label and body cannot drift apart
// between them.
Bytes invite_signed_message(ByteSpan body) { return labelled_message(kInviteSigningLabel, body); }

}  // namespace

std::string_view to_string(ApprovalMode m) {
  return m == ApprovalMode::RequireApproval ? "require_approval" : "preauthorized";
}

bool valid_trust_domain_name(std::string_view name) {
  // Looser than a host name: dots, hyphens and underscores may stand anywhere, so "-a..b" passes.
  if (name.empty() || name.size() > kMaxTrustDomainLen) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<InviteRecord, InviteError> InviteRecord::mint(const InviteTerms& terms,
                                                     const EntityKeypair& issuer) {
  if (!valid_trust_domain_name(terms.trust_domain)) {
    return err(InviteError::of(InviteError::Kind::InvalidTrustDomain));
  }
  // Runs before the offer checks, which take the relation set as already well formed.
  ZEV_TRY(check_relation_set(terms.relations));
  if (!terms.direct_endpoint && !terms.relay) {
    return err(InviteError::endpoint("no direct endpoint or relay"));
  }
  ZEV_TRY(check_invite_offers(terms.relations, terms.subnet_offer.has_value(),
                              terms.org_offer.has_value(), terms.approval,
                              terms.channel_offer ? &*terms.channel_offer : nullptr));
  InviteNonce nonce{};
  // Without fresh random bytes nothing is minted; going on would sign the all-zero nonce set
  // above.
  if (!try_random_bytes(nonce).ok()) {
    return err(InviteError::of(InviteError::Kind::CsprngUnavailable));
  }
  Bytes raw;
  raw.reserve(kMaxInviteRecordSize);
  encode_invite_body(raw, issuer.entity_id(), terms, nonce);
  // Signed while `raw` holds only the body. The signature is appended afterwards, and decoding
  // cuts it off again before verifying.
  Signature sig = issuer.sign(invite_signed_message(raw));
  raw.insert(raw.end(), sig.begin(), sig.end());
  if (raw.size() > kMaxInviteRecordSize) return err(InviteError::of(InviteError::Kind::TooLarge));
  // Decoding the result refuses what the checks above leave to the caller
  // (endpoint texts, subnet rights, the validity window), so nothing handed
  // out fails to decode at the device.
  return decode(raw);
}

Result<InviteRecord, InviteError> InviteRecord::decode(ByteSpan bytes) {
  if (bytes.size() > kMaxInviteRecordSize) return err(InviteError::of(InviteError::Kind::TooLarge));
  // These early limits count the 64-byte signature at the end: 68 adds the magic, 100 adds the
  // 32-byte issuer. Input of 64 to 67 bytes is reported as bad magic, not as truncated.
  if (bytes.size() < 64) return err(invite_truncated());
  if (bytes.size() < 68 || as_chars(bytes.first(4)) != kInviteMagic) {
    return err(InviteError::malformed("bad magic or version"));
  }
  if (bytes.size() < 100) return err(invite_truncated());
  // Reads go through the body only, so no field can run into the signature.
  ByteSpan body = bytes.first(bytes.size() - kSignatureSize);
  InviteRecord r;
  LeReader c(body);
  (void)c.read_bytes(4, "magic");
  // Dereferenced unchecked: at least 100 bytes in total leave 36 in the body, enough for magic and
  // issuer.
  r.issuer = invite_entity(*c.read_bytes(32, "issuer"));

  if (bytes.size() < 104) return err(InviteError::malformed("bad trust-domain name"));
  auto name = c.read_string_u32("trust_domain");
  if (!name) return err(InviteError::malformed("bad trust-domain name"));
  if (!valid_trust_domain_name(*name)) {
    return err(InviteError::of(InviteError::Kind::InvalidTrustDomain));
  }
  r.trust_domain = std::move(*name);
  auto domain_id = c.read_bytes(16, "trust_domain_id");
  if (!domain_id) return err(invite_truncated());
  r.trust_domain_id = invite_array<16>(*domain_id);

  ZEV_TRY_ASSIGN(r.direct_endpoint, read_invite_endpoint(c));
  ZEV_TRY_ASSIGN(auto relay_endpoint, read_invite_endpoint(c));
  // The registration id follows only when a relay endpoint was present, matching the encoder.
  if (relay_endpoint) {
    auto id = c.read_bytes(16, "registration_id");
    if (!id) return err(invite_truncated());
    r.relay = InviteRelay{std::move(*relay_endpoint), invite_array<16>(*id)};
  }
  if (!r.direct_endpoint && !r.relay) {
    return err(InviteError::endpoint("no direct endpoint or relay"));
  }

  auto subnet_flag = c.read_u8("subnet flag");
  if (!subnet_flag) return err(invite_truncated());
  if (*subnet_flag > 1) return err(InviteError::malformed("bad subnet offer flag"));
  if (*subnet_flag == 1) {
    // 41 bytes are the authority (32), scope (4), topology epoch (4) and rights (1), hence the
    // offsets 32, 36 and 40 below.
    auto s = c.read_bytes(41, "subnet offer");
    if (!s) return err(invite_truncated());
    SubnetOffer o;
    o.authority = invite_entity(s->first(32));
    o.scope = SubnetId{le::load32(s->data() + 32)};
    o.topology_epoch = le::load32(s->data() + 36);
    o.rights = (*s)[40];
    // The three route flags are 1, 2 and 4, so 1 to 7 covers each non-empty combination. Minting
    // relies on this check, having none of its own for subnet rights.
    if (o.rights < 1 || o.rights > 7) return err(InviteError::malformed("bad subnet rights"));
    r.subnet_offer = o;
  }

  auto org_flag = c.read_u8("org flag");
  if (!org_flag) return err(invite_truncated());
  if (*org_flag > 1) return err(InviteError::malformed("bad org offer flag"));
  if (*org_flag == 1) {
    auto s = c.read_bytes(32, "org offer");
    if (!s) return err(invite_truncated());
    r.org_offer = invite_entity(*s);
  }

  auto channel_flag = c.read_u8("channel flag");
  if (!channel_flag) return err(invite_truncated());
  if (*channel_flag > 1) return err(InviteError::malformed("bad channel offer flag"));
  if (*channel_flag == 1) {
    auto text = c.read_string_u32("channel name");
    if (!text) return err(InviteError::malformed("bad channel name"));
    auto name_r = ChannelName::create(*text);
    if (!name_r.ok()) return err(InviteError::malformed("bad channel name"));
    auto hash_and_root = c.read_bytes(40, "channel hash and root");
    if (!hash_and_root) return err(invite_truncated());
    // The first 8 of the 40 bytes are the hash and the other 32 the token root. Recomputing the
    // hash stops a record from naming one channel and hashing to another.
    if (le::load64(hash_and_root->data()) != channel_hash(*name_r).value) {
      return err(InviteError::malformed("channel hash is not the name's"));
    }
    auto rights = c.read_u8("channel rights");
    if (!rights) return err(invite_truncated());
    if (*rights < 1 || *rights > 3) return err(InviteError::malformed("bad channel rights"));
    r.channel_offer =
        ChannelOffer{std::move(name_r).value(), invite_entity(hash_and_root->subspan(8)), *rights};
  }

  // 64 bytes hold the key (32), the nonce (16) and two 64-bit times, at offsets 48 and 56.
  auto fixed = c.read_bytes(64, "responder key, nonce and times");
  if (!fixed) return err(invite_truncated());
  r.responder_key = invite_array<32>(*fixed);
  r.nonce = invite_array<16>(fixed->subspan(32));
  r.issued_at = le::load64(fixed->data() + 48);
  r.expires_at = le::load64(fixed->data() + 56);
  auto approval = c.read_u8("approval");
  if (!approval) return err(invite_truncated());
  if (*approval >= 2) return err(InviteError::malformed("bad approval mode"));
  r.approval = static_cast<ApprovalMode>(*approval);
  // Equal times are refused too. Only the two fields are compared; no clock is read, so an expired
  // invite still decodes.
  if (r.expires_at <= r.issued_at) return err(InviteError::of(InviteError::Kind::InvalidPolicy));

  auto subject_flag = c.read_u8("subject flag");
  if (!subject_flag) return err(invite_truncated());
  if (*subject_flag > 1) return err(InviteError::malformed("bad intended-subject flag"));
  if (*subject_flag == 1) {
    auto s = c.read_bytes(32, "intended subject");
    if (!s) return err(invite_truncated());
    r.intended_subject = invite_entity(*s);
  }

  size_t used = 0;
  // The relation set is parsed from the unread rest, and `used` reports its length. The reader has
  // to be moved past it by hand, or the trailing-bytes check would refuse every record.
  ZEV_TRY_ASSIGN(r.relations, read_relation_set(c.rest(), &used));
  (void)c.read_bytes(used, "relations");
  // Runs only now because the relations come last in the body, after all the offers they must
  // agree with.
  ZEV_TRY(check_invite_offers(r.relations, r.subnet_offer.has_value(), r.org_offer.has_value(),
                              r.approval, r.channel_offer ? &*r.channel_offer : nullptr));
  if (c.remaining() != 0) return err(InviteError::malformed("trailing bytes"));

  std::copy_n(bytes.end() - kSignatureSize, kSignatureSize, r.signature.begin());
  // Verified against the issuer named in the record itself, which shows that this key signed the
  // body. Whether that issuer is one to accept is not decided here. No field reaches the caller
  // before this passes.
  if (!r.issuer.verify(invite_signed_message(body), r.signature).ok()) {
    return err(InviteError::of(InviteError::Kind::BadSignature));
  }
  // Kept whole, signature included, because the digest is taken over these exact bytes.
  r.raw.assign(bytes.begin(), bytes.end());
  return r;
}

// Filled by position, so the order has to follow the fields of OfferTerms. Call it on a decoded
// record: the digest needs `raw`.
OfferTerms InviteRecord::offer_terms() const {
  return OfferTerms{issued_at,           expires_at,      approval, nonce, invite_digest(*this),
                    invite_scope(*this), intended_subject};
}

InviteDigest invite_digest(const InviteRecord& record) {
  return blake3_derive_key(kInviteDigestContext, record.raw);
}

// Covers the issuer, the trust-domain id and the relations, but no nonce, times, endpoints or
// offer details. Two invites that agree on those three share a scope although their digests
// differ.
ByteArray<32> invite_scope(const InviteRecord& record) {
  Bytes material;
  material.reserve(32 + 16 + 1 + record.relations.size());
  // The two fixed-width fields go first, so the bytes of one part cannot be taken for another's.
  // Reordering them would change every scope.
  material.insert(material.end(), record.issuer.bytes.begin(), record.issuer.bytes.end());
  material.insert(material.end(), record.trust_domain_id.begin(), record.trust_domain_id.end());
  append_relation_set(material, record.relations);
  return blake3_derive_key(kInviteScopeContext, material);
}

}  // namespace zev
