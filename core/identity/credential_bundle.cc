/*
 * Packs what an invited device is given into one byte string, parses such a string back, and
 * judges it against the invitation. decode looks at layout, at whether each part parses and at the
 * receipt's signature; check then compares the parts with the invite record and the device's
 * intent, so a decoded bundle still has to pass check. encode and decode share one field order and
 * must change together. The channel chain that check examines has the two-link form that
 * issue_channel_chain produces or any other that verifies.
 */
#include "core/identity/credential_bundle.h"

#include <algorithm>

#include "core/enrollment/host_port.h"
#include "core/enrollment/trust_domain.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/le_codec.h"
#include "platform/panic.h"
#include "platform/utf8.h"

namespace zev {
namespace {

void put_len(LeWriter& w, size_t n) {
  // The length field has 32 bits. A longer section would be written with a cut length, and the
  // reader would take its remaining bytes for the next fields.
  if (n > UINT32_MAX) bug("credential bundle: section longer than 4 GiB");
  w.write_u32(static_cast<uint32_t>(n));
}

// An absent section is the single byte 0. A section of 3 bytes takes 8: the flag 1, the length as
// 3, 0, 0, 0, then the bytes themselves.
void put_section(LeWriter& w, const std::optional<Bytes>& section) {
  if (!section) {
    w.write_u8(0);
    return;
  }
  w.write_u8(1);
  put_len(w, section->size());
  w.write_fixed(*section);
}

// Every shortfall is "truncated bundle" unless the caller names another reason.
BundleError bundle_truncated() { return BundleError::malformed("truncated bundle"); }

// One optional credential: flag, then u32 length and bytes.
Result<std::optional<ByteSpan>, BundleError> read_bundle_section(LeReader& r,
                                                                 std::string_view bad_flag) {
  auto flag = r.read_u8("section flag");
  if (!flag) return err(bundle_truncated());
  if (*flag == 0) return std::optional<ByteSpan>();
  if (*flag != 1) return err(BundleError::malformed(bad_flag));
  auto s = r.read_bytes_u32("section");
  if (!s) return err(bundle_truncated());
  return std::optional<ByteSpan>(*s);
}

// Every failure becomes nullopt, which decode reports as a bad relay and not as a truncated
// bundle. The registration id is a fixed 16 bytes and carries no length.
std::optional<InviteRelay> read_bundle_relay(LeReader& r) {
  auto text = r.read_bytes_u32("relay endpoint");
  if (!text) return std::nullopt;
  std::string endpoint(as_chars(*text));
  if (!is_utf8(endpoint) || !parse_host_port(endpoint).ok()) return std::nullopt;
  auto id = r.read_bytes(16, "registration_id");
  if (!id) return std::nullopt;
  InviteRelay relay{std::move(endpoint), {}};
  std::copy(id->begin(), id->end(), relay.registration_id.begin());
  return relay;
}

bool same_key_bytes(const ByteArray<32>& a, const EntityId& b) { return a == b.bytes; }

}  // namespace

std::string BundleError::message() const {
  switch (kind) {
    case Kind::Malformed:
      return "malformed membership bundle: " + detail;
    case Kind::ReceiptSignatureInvalid:
      return "membership receipt signature is invalid";
    case Kind::ReceiptMismatch:
      return "membership receipt does not match the invitation: " + detail;
    case Kind::PskMismatch:
      return "delivered PSK is not the invitation's trust domain";
  }
  return "malformed membership bundle: " + detail;
}

CredentialBundle::CredentialBundle(Bytes receipt, std::span<const uint8_t, 32> psk,
                                   const ByteArray<32>& contact_key, NodeId contact_node_id)
    : receipt_(std::move(receipt)),
      psk_(psk),
      contact_key_(contact_key),
      contact_node_id_(contact_node_id) {}

// The audience credential is kept in encoded form in an ordinary buffer, which would be freed with
// its contents intact if it were not wiped first.
CredentialBundle::~CredentialBundle() {
  if (org_audience_) secure_wipe(org_audience_->data(), org_audience_->size());
}

CredentialBundle& CredentialBundle::with_contact_address(const SocketAddr& address) {
  contact_address_ = address;
  return *this;
}

CredentialBundle& CredentialBundle::with_contact_relay(InviteRelay relay) {
  relay_ = std::move(relay);
  return *this;
}

CredentialBundle& CredentialBundle::with_subnet_credentials(Bytes encoded_set) {
  subnet_credentials_ = std::move(encoded_set);
  return *this;
}

CredentialBundle& CredentialBundle::with_org_membership_cert(const OrgMembershipCert& cert) {
  org_certificate_ = cert;
  return *this;
}

CredentialBundle& CredentialBundle::with_org_audience(const OwnerAudienceCredential& audience) {
  // Assigning a new value drops the old buffer without clearing it, so the previous credential is
  // wiped before it is replaced.
  if (org_audience_) secure_wipe(org_audience_->data(), org_audience_->size());
  auto record = audience.encode();
  org_audience_ = Bytes(record.span().begin(), record.span().end());
  return *this;
}

CredentialBundle& CredentialBundle::with_channel_chain(const TokenChain& chain) {
  channel_chain_ = chain.encode();
  return *this;
}

// Lengths and contents are not checked against the limits decode applies. A contact address or a
// relay has to be set beforehand, because decode refuses a bundle with neither.
Bytes CredentialBundle::encode() const {
  Bytes out;
  // An estimate meant to cover the output in one allocation: 64 bytes are allowed for the address
  // text, 256 for the relay endpoint, and 4 * 5 for the flag and length of the four optional
  // sections. Longer text only makes the buffer grow.
  out.reserve(8 + receipt_.size() + 32 + 1 + 4 + 64 + 40 + 1 + 4 + 256 + 16 + 4 * 5 +
              (subnet_credentials_ ? subnet_credentials_->size() : 0) + kOrgMembershipCertSize +
              OwnerAudienceCredential::kSize + (channel_chain_ ? channel_chain_->size() : 0));
  LeWriter w(out);
  w.write_fixed(as_bytes("RMB1"));
  put_len(w, receipt_.size());
  w.write_fixed(receipt_);
  w.write_fixed(psk_.span());
  if (contact_address_) {
    std::string text = contact_address_->to_string();
    w.write_u8(1);
    put_len(w, text.size());
    w.write_fixed(as_bytes(text));
  } else {
    w.write_u8(0);
  }
  w.write_fixed(contact_key_);
  w.write_u64(contact_node_id_);
  if (relay_) {
    w.write_u8(1);
    put_len(w, relay_->endpoint.size());
    w.write_fixed(as_bytes(relay_->endpoint));
    w.write_fixed(relay_->registration_id);
  } else {
    w.write_u8(0);
  }
  put_section(w, subnet_credentials_);
  if (org_certificate_) {
    auto record = org_certificate_->encode();
    put_section(w, Bytes(record.begin(), record.end()));
  } else {
    w.write_u8(0);
  }
  put_section(w, org_audience_);
  put_section(w, channel_chain_);
  return out;
}

// Reads front to back and returns the first fault it meets. The bundle is filled in as fields pass
// and handed out only when all of them have.
Result<CredentialBundle, BundleError> CredentialBundle::decode(ByteSpan bytes) {
  if (bytes.size() < 4 || as_chars(bytes.first(4)) != "RMB1") {
    return err(BundleError::malformed("bad bundle magic or version"));
  }
  if (bytes.size() < 8) return err(bundle_truncated());
  uint32_t receipt_len = le::load32(bytes.data() + 4);
  if (receipt_len > kMaxBundleReceipt) return err(BundleError::malformed("receipt too large"));
  // At least 8 bytes are present here, so the subtraction cannot wrap. With a receipt of 200
  // bytes, the receipt covers bytes 8 to 207 and the reader for the rest starts at 208.
  if (bytes.size() - 8 < receipt_len) return err(bundle_truncated());
  ByteSpan receipt = bytes.subspan(8, receipt_len);
  // The receipt is judged before the remaining fields, so a bad signature is reported under its
  // own kind even when later parts are damaged too.
  auto decoded = MembershipReceipt::decode(receipt);
  if (!decoded.ok()) {
    if (decoded.error().kind == ReceiptError::Kind::BadSignature) {
      return err(BundleError{BundleError::Kind::ReceiptSignatureInvalid, {}});
    }
    return err(BundleError::malformed(decoded.error().reason));
  }
  LeReader r(bytes.subspan(8 + receipt_len));
  // 33 covers the 32-byte psk and the address flag, which is why those two reads are used below
  // without testing their results.
  if (r.remaining() < 33) return err(bundle_truncated());
  auto psk = r.read_bytes(32, "psk");
  CredentialBundle b(Bytes(receipt.begin(), receipt.end()), psk->first<32>(), {}, 0);

  auto address_flag = r.read_u8("address flag");
  if (*address_flag == 1) {
    auto n = r.read_u32("address length");
    if (!n) return err(bundle_truncated());
    if (*n > kMaxBundleContactAddress)
      return err(BundleError::malformed("contact address too long"));
    auto text = r.read_bytes(*n, "contact address");
    if (!text) return err(bundle_truncated());
    std::string_view t = as_chars(*text);
    auto address = is_utf8(t) ? SocketAddr::parse(t) : std::nullopt;
    if (!address) return err(BundleError::malformed("bad contact address"));
    b.contact_address_ = *address;
  } else if (*address_flag != 0) {
    return err(BundleError::malformed("bad contact address flag"));
  }
  auto contact = r.read_bytes(40, "contact key and node id");
  if (!contact) return err(bundle_truncated());
  std::copy_n(contact->begin(), 32, b.contact_key_.begin());
  b.contact_node_id_ = le::load64(contact->data() + 32);

  auto relay_flag = r.read_u8("relay flag");
  // A missing flag counts as a bad relay here, unlike the other short reads, which are reported as
  // truncation.
  if (!relay_flag || *relay_flag > 1) return err(BundleError::malformed("bad contact relay"));
  if (*relay_flag == 1) {
    b.relay_ = read_bundle_relay(r);
    if (!b.relay_) return err(BundleError::malformed("bad contact relay"));
  }
  if (!b.contact_address_ && !b.relay_) {
    return err(BundleError::malformed("contact has no address or relay"));
  }

  ZEV_TRY_ASSIGN(auto subnet, read_bundle_section(r, "bad subnet flag"));
  if (subnet) {
    // Decoding serves as a test only: the received bytes are kept, so encode writes them back
    // unchanged. The org certificate further down is kept in parsed form instead and encoded
    // again.
    if (!SubnetCredentialSet::decode(*subnet).ok()) {
      return err(BundleError::malformed("bad subnet credentials"));
    }
    b.subnet_credentials_ = Bytes(subnet->begin(), subnet->end());
  }
  ZEV_TRY_ASSIGN(auto cert, read_bundle_section(r, "bad org flag"));
  if (cert) {
    auto parsed = OrgMembershipCert::decode(*cert);
    if (!parsed.ok()) return err(BundleError::malformed("bad org membership certificate"));
    b.org_certificate_ = *parsed;
  }
  ZEV_TRY_ASSIGN(auto audience, read_bundle_section(r, "bad org audience flag"));
  if (audience) {
    if (!OwnerAudienceCredential::decode(*audience).ok()) {
      return err(BundleError::malformed("bad org audience"));
    }
    b.org_audience_ = Bytes(audience->begin(), audience->end());
  }
  auto chain_flag = r.read_u8("chain flag");
  if (!chain_flag) return err(bundle_truncated());
  if (*chain_flag > 1) return err(BundleError::malformed("bad channel flag"));
  if (*chain_flag == 1) {
    auto chain = r.read_bytes_u32("channel chain");
    if (!chain) return err(bundle_truncated());
    if (!TokenChain::decode(*chain).ok()) return err(BundleError::malformed("bad channel chain"));
    b.channel_chain_ = Bytes(chain->begin(), chain->end());
  }
  // The chain is the last field, so anything left over means the input does not follow this
  // layout.
  if (r.remaining() != 0) return err(BundleError::malformed("trailing bundle bytes"));
  return b;
}

// Goes from the receipt to the psk to the optional credentials and returns the first disagreement.
// The time matters only for the channel chain.
Status<BundleError> CredentialBundle::check(const InviteRecord& invite,
                                            const RedemptionIntent& intent, uint64_t now) const {
  // The constructor takes the receipt bytes as given, so a bundle that was built and not decoded
  // has its receipt examined here.
  auto decoded = MembershipReceipt::decode(receipt_);
  if (!decoded.ok()) {
    if (decoded.error().kind == ReceiptError::Kind::BadSignature) {
      return err(BundleError{BundleError::Kind::ReceiptSignatureInvalid, {}});
    }
    return err(BundleError::malformed(decoded.error().reason));
  }
  const MembershipReceipt& receipt = *decoded;
  if (receipt.issuer != invite.issuer) return err(BundleError::mismatch("issuer"));
  if (receipt.subject != intent.device) return err(BundleError::mismatch("subject"));
  // The two digests tie the receipt to this invitation and this redemption. A receipt with the
  // right issuer and subject but made for another invite fails here.
  if (receipt.invite_digest != invite_digest(invite)) return err(BundleError::mismatch("invite"));
  if (receipt.intent_digest != intent.digest()) return err(BundleError::mismatch("intent"));
  if (receipt.trust_domain_id != invite.trust_domain_id) {
    return err(BundleError::mismatch("trust domain"));
  }
  if (receipt.relations != invite.relations) return err(BundleError::mismatch("relations"));

  // The receipt only names the trust domain. This step ties the delivered key to it, by requiring
  // that the key's digest equals the id in the invitation.
  if (bootstrap_trust_domain_digest(psk_.span()) != invite.trust_domain_id) {
    return err(BundleError{BundleError::Kind::PskMismatch, {}});
  }

  // Offer and credential have to come together: an offer without its credential fails, and so does
  // a credential that was not offered. The channel chain and the org certificate below follow the
  // same rule.
  if (invite.subnet_offer) {
    if (!subnet_credentials_) return err(BundleError::mismatch("subnet credentials"));
    auto set = SubnetCredentialSet::decode(*subnet_credentials_);
    if (!set.ok()) return err(BundleError::mismatch("subnet credentials"));
    const SubnetGrant& leaf = set->leaf();
    const SubnetOffer& offer = *invite.subnet_offer;
    // Rights are compared for equality, so a leaf granting more than the offer is refused just
    // like one granting less.
    bool matches = leaf.authority == offer.authority && leaf.scope == offer.scope &&
                   leaf.topology_epoch == offer.topology_epoch && leaf.rights == offer.rights &&
                   leaf.subject == intent.device;
    if (!matches) return err(BundleError::mismatch("subnet credentials"));
  } else if (subnet_credentials_) {
    return err(BundleError::mismatch("subnet credentials"));
  }

  if (channel_chain_) {
    auto chain = TokenChain::decode(*channel_chain_);
    if (!chain.ok() || !invite.channel_offer ||
        !channel_chain_grants(*invite.channel_offer, intent.device, chain->links, now)) {
      return err(BundleError::mismatch("channel chain"));
    }
  } else if (invite.channel_offer) {
    return err(BundleError::mismatch("channel chain"));
  }

  if (invite.org_offer) {
    if (!org_certificate_ ||
        !org_certificate_binds(*invite.org_offer, intent.device, *org_certificate_)) {
      return err(BundleError::mismatch("org membership"));
    }
  } else if (org_certificate_) {
    return err(BundleError::mismatch("org membership"));
  }

  // Unlike the credentials above, this one may be absent even when an org was offered. When
  // present, it needs the offer and must name the same org.
  if (org_audience_) {
    auto audience = org_audience();
    if (!audience || !invite.org_offer || !same_key_bytes(audience->org, *invite.org_offer)) {
      return err(BundleError::mismatch("org audience"));
    }
  }
  return {};
}

// Decodes the stored bytes anew on each call. An empty answer means either that nothing is stored
// or that it does not parse; check tells the two apart by testing org_audience_ first.
std::optional<OwnerAudienceCredential> CredentialBundle::org_audience() const {
  if (!org_audience_) return std::nullopt;
  auto parsed = OwnerAudienceCredential::decode(*org_audience_);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<TokenChain> CredentialBundle::channel_chain() const {
  if (!channel_chain_) return std::nullopt;
  auto parsed = TokenChain::decode(*channel_chain_);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

bool channel_chain_grants(const ChannelOffer& offer, const EntityId& device,
                          const std::vector<PermissionToken>& links, uint64_t now) {
  if (links.empty()) return false;
  // The last link is the one made out to the device, and its rights must equal the offer's
  // exactly.
  if (links.back().subject != device || links.back().rights != offer.rights) return false;
  TokenChain chain{links};
  TokenRevocations none;
  const ByteArray<32> roots[] = {offer.token_root.bytes};
  // Each offered right is verified separately against the offer's token root: an offer of publish
  // and subscribe runs verify twice, one of publish alone runs it once. One failure refuses the
  // chain.
  for (uint32_t right : {kRightPublish, kRightSubscribe}) {
    if ((offer.rights & right) == 0) continue;
    if (!chain
             .verify(right, channel_hash(offer.name), device, roots, none, kBundleChainSkewSecs,
                     true, now)
             .ok()) {
      return false;
    }
  }
  return true;
}

// Comparing the ids is not enough, since anyone could fill them in; the certificate's own
// verification has to succeed as well.
bool org_certificate_binds(const EntityId& org, const EntityId& device,
                           const OrgMembershipCert& cert) {
  return same_key_bytes(cert.org_id, org) && same_key_bytes(cert.member_entity_id, device) &&
         cert.verify().ok();
}

std::string ChannelChainError::message() const {
  switch (kind) {
    case Kind::RightsOutOfRange:
      return "channel rights must be publish and/or subscribe";
    case Kind::RightsNotGranted:
      return "channel right is not held by this node's grant";
    case Kind::Token:
      return zev::message(token);
  }
  return zev::message(token);
}

// Extends the caller's own grant by one link for the device and returns both links, the grant
// first, so that channel_chain_grants finds the device in the last one.
Result<TokenChain, ChannelChainError> issue_channel_chain(const EntityKeypair& grant_keypair,
                                                          const PermissionToken& grant_link,
                                                          const EntityId& device, uint8_t rights,
                                                          uint64_t now) {
  using Kind = ChannelChainError::Kind;
  if ((rights & ~(kRightPublish | kRightSubscribe)) != 0) {
    return err(ChannelChainError{Kind::RightsOutOfRange});
  }
  uint32_t held = grant_link.rights & (kRightPublish | kRightSubscribe);
  // Zero passes the range test above and is refused here. If the grant holds only publish and both
  // rights are asked for, rights & ~held leaves the subscribe bit and the request fails as a
  // whole; it is not narrowed to publish.
  if (rights == 0 || (rights & ~held) != 0) return err(ChannelChainError{Kind::RightsNotGranted});
  auto link = PermissionToken::delegate(grant_link, grant_keypair, device, rights, now);
  if (!link.ok()) return err(ChannelChainError{Kind::Token, link.error()});
  return TokenChain{{grant_link, *link}};
}

}  // namespace zev
