/*
 * Issues, encodes, decodes and checks the two grant records, and frames them as the credential set
 * a subject presents. Both issue functions fill a record, sign the transcript built from its
 * encoding, and store the signature last. A direct set holds one grant; a delegated set holds an
 * issuer grant followed by a leaf, which issue_delegated_leaf mints within the limits of the
 * issuer grant. The byte offsets in each encode and decode pair must match, and moving a signed
 * field also changes the message that existing signatures cover.
 */
#include "core/subnet/subnet_credentials.h"

#include <algorithm>
#include <cstring>

#include "platform/le_codec.h"
#include "platform/random.h"

namespace zev {

namespace {

void put_id(uint8_t* p, const EntityId& id) { std::memcpy(p, id.bytes.data(), kEntityIdSize); }
EntityId get_id(const uint8_t* p) {
  EntityId id;
  std::memcpy(id.bytes.data(), p, kEntityIdSize);
  return id;
}

// Joins the label and the record without its trailing signature, so the signature must stay the
// last field. N has to equal the label length plus Body - 64: 19 + 198 - 64 = 153 for a grant, 26
// + 158 - 64 = 120 for an issuer grant. A larger N would leave zeros in the signed message, and a
// smaller one would make the copy overrun the buffer.
template <size_t N, size_t Body>
ByteArray<N> transcript(std::string_view label, const ByteArray<Body>& record) {
  ByteArray<N> out{};
  std::memcpy(out.data(), label.data(), label.size());
  std::memcpy(out.data() + label.size(), record.data(), Body - kSignatureSize);
  return out;
}

// Accepts 1 to 2,592,000 seconds inclusive.
Status<SubnetError> check_ttl(uint64_t ttl_secs) {
  if (ttl_secs == 0) return err(SubnetError::InvalidValidityWindow);
  if (ttl_secs > kMaxSubnetGrantTtlSecs) return err(SubnetError::LifetimeTooWide);
  return {};
}

}  // namespace

Result<SubnetGrant, SubnetError> SubnetGrant::issue(const EntityKeypair& signer,
                                                    const EntityId& authority, SubnetId scope,
                                                    uint32_t topology_epoch,
                                                    const EntityId& subject, uint8_t rights,
                                                    uint32_t generation, uint64_t not_before,
                                                    uint64_t ttl_secs) {
  if (auto s = check_ttl(ttl_secs); !s.ok()) return err(s.error());
  // A grant with rights outside 1..7 would never decode again.
  if (!subnet_rights_valid(rights)) return err(SubnetError::InvalidRights);
  SubnetGrant g;
  // The nonce lies at bytes 126..133, inside the signed part, so two grants issued with equal
  // arguments still get different messages.
  random_bytes(g.nonce,
               "FATAL: SubnetGrant nonce getrandom failure ({}); aborting to avoid predictable "
               "nonce");
  g.authority = authority;
  g.scope = scope;
  g.topology_epoch = topology_epoch;
  g.issuer = signer.entity_id();
  g.subject = subject;
  g.rights = rights;
  g.generation = generation;
  g.not_before = not_before;
  // Saturates instead of wrapping, so a start near the top of the range gives an end of UINT64_MAX
  // rather than one before the start.
  g.not_after = subnet_add_secs(not_before, ttl_secs);
  // Every other field must be set by now, as the message is taken from the encoded record. The
  // signature is still zero at this point, but the transcript cuts it off.
  auto sig = signer.try_sign(g.signing_message());
  if (!sig.ok()) return err(SubnetError::InvalidSignature);
  g.signature = *sig;
  return g;
}

ByteArray<kSubnetGrantSize> SubnetGrant::encode() const {
  ByteArray<kSubnetGrantSize> b{};
  b[0] = version;
  put_id(&b[1], authority);
  le::store32(&b[33], scope.value);
  le::store32(&b[37], topology_epoch);
  put_id(&b[41], issuer);
  put_id(&b[73], subject);
  b[105] = rights;
  le::store32(&b[106], generation);
  le::store64(&b[110], not_before);
  le::store64(&b[118], not_after);
  std::memcpy(&b[126], nonce.data(), 8);
  std::memcpy(&b[134], signature.data(), kSignatureSize);
  return b;
}

// The exact size check makes all the fixed offsets below readable. Rights and window order are
// tested, but not the length of the window: a 40-day grant decodes, and verify then reports
// LifetimeTooWide.
Result<SubnetGrant, SubnetError> SubnetGrant::decode(ByteSpan bytes) {
  if (bytes.size() != kSubnetGrantSize || bytes[0] != 1) return err(SubnetError::InvalidFormat);
  const uint8_t* p = bytes.data();
  SubnetGrant g;
  g.version = p[0];
  g.authority = get_id(p + 1);
  g.scope = SubnetId{le::load32(p + 33)};
  g.topology_epoch = le::load32(p + 37);
  g.issuer = get_id(p + 41);
  g.subject = get_id(p + 73);
  g.rights = p[105];
  g.generation = le::load32(p + 106);
  g.not_before = le::load64(p + 110);
  g.not_after = le::load64(p + 118);
  std::memcpy(g.nonce.data(), p + 126, 8);
  std::memcpy(g.signature.data(), p + 134, kSignatureSize);
  if (!subnet_rights_valid(g.rights)) return err(SubnetError::InvalidRights);
  if (g.not_before >= g.not_after) return err(SubnetError::InvalidValidityWindow);
  return g;
}

ByteArray<kSubnetGrantTranscriptSize> SubnetGrant::signing_message() const {
  return transcript<kSubnetGrantTranscriptSize>(kSubnetGrantLabel, encode());
}

// Unlike SubnetGrant::issue, this does not record the signing key: issuer is the delegate being
// empowered. The result verifies only if authority_key belongs to authority, since
// signature_verifies checks against that identity. There is no nonce, so equal arguments give an
// equal message.
Result<SubnetIssuerGrant, SubnetError> SubnetIssuerGrant::issue(
    const EntityKeypair& authority_key, const EntityId& authority, SubnetId scope,
    uint32_t topology_epoch, const EntityId& issuer, uint8_t max_rights, uint32_t generation,
    uint64_t not_before, uint64_t ttl_secs) {
  if (auto s = check_ttl(ttl_secs); !s.ok()) return err(s.error());
  if (!subnet_rights_valid(max_rights)) return err(SubnetError::InvalidRights);
  SubnetIssuerGrant g;
  g.authority = authority;
  g.scope = scope;
  g.topology_epoch = topology_epoch;
  g.issuer = issuer;
  g.max_rights = max_rights;
  g.generation = generation;
  g.not_before = not_before;
  g.not_after = subnet_add_secs(not_before, ttl_secs);
  auto sig = authority_key.try_sign(g.signing_message());
  if (!sig.ok()) return err(SubnetError::InvalidSignature);
  g.signature = *sig;
  return g;
}

ByteArray<kSubnetIssuerGrantSize> SubnetIssuerGrant::encode() const {
  ByteArray<kSubnetIssuerGrantSize> b{};
  b[0] = version;
  put_id(&b[1], authority);
  le::store32(&b[33], scope.value);
  le::store32(&b[37], topology_epoch);
  put_id(&b[41], issuer);
  b[73] = max_rights;
  le::store32(&b[74], generation);
  le::store64(&b[78], not_before);
  le::store64(&b[86], not_after);
  std::memcpy(&b[94], signature.data(), kSignatureSize);
  return b;
}

Result<SubnetIssuerGrant, SubnetError> SubnetIssuerGrant::decode(ByteSpan bytes) {
  if (bytes.size() != kSubnetIssuerGrantSize || bytes[0] != 1) {
    return err(SubnetError::InvalidFormat);
  }
  const uint8_t* p = bytes.data();
  SubnetIssuerGrant g;
  g.version = p[0];
  g.authority = get_id(p + 1);
  g.scope = SubnetId{le::load32(p + 33)};
  g.topology_epoch = le::load32(p + 37);
  g.issuer = get_id(p + 41);
  g.max_rights = p[73];
  g.generation = le::load32(p + 74);
  g.not_before = le::load64(p + 78);
  g.not_after = le::load64(p + 86);
  std::memcpy(g.signature.data(), p + 94, kSignatureSize);
  if (!subnet_rights_valid(g.max_rights)) return err(SubnetError::InvalidRights);
  if (g.not_before >= g.not_after) return err(SubnetError::InvalidValidityWindow);
  return g;
}

ByteArray<kSubnetIssuerGrantTranscriptSize> SubnetIssuerGrant::signing_message() const {
  return transcript<kSubnetIssuerGrantTranscriptSize>(kSubnetIssuerGrantLabel, encode());
}

bool SubnetGrant::signature_verifies() const {
  return issuer.verify(signing_message(), signature).ok();
}

// The order matters: the first test keeps the subtraction in the second from wrapping, and both
// spare a signature check on a window that fails anyway. No clock is consulted, so an expired
// grant can still pass.
Status<SubnetError> SubnetGrant::verify() const {
  if (not_before >= not_after) return err(SubnetError::InvalidValidityWindow);
  if (not_after - not_before > kMaxSubnetGrantTtlSecs) return err(SubnetError::LifetimeTooWide);
  if (!signature_verifies()) return err(SubnetError::InvalidSignature);
  return {};
}

bool SubnetIssuerGrant::signature_verifies() const {
  // Checked under authority, not issuer, because the issuer is the one receiving the delegation.
  return authority.verify(signing_message(), signature).ok();
}

// The reference points into this set, so it must not outlive it or a change of its value.
const SubnetGrant& SubnetCredentialSet::leaf() const {
  if (const auto* d = std::get_if<DelegatedCredential>(&value)) return d->leaf;
  return std::get<SubnetGrant>(value);
}

// The leading byte tells decode which layout follows. Direct is 1 + 198 = 199 bytes, delegated 1 +
// 158 + 198 = 357, with the issuer grant ahead of the leaf.
Bytes SubnetCredentialSet::encode() const {
  Bytes out;
  if (const auto* d = std::get_if<DelegatedCredential>(&value)) {
    out.reserve(kDelegatedCredentialSetSize);
    out.push_back(2);
    auto g = d->grant.encode();
    auto l = d->leaf.encode();
    out.insert(out.end(), g.begin(), g.end());
    out.insert(out.end(), l.begin(), l.end());
  } else {
    out.reserve(kDirectCredentialSetSize);
    out.push_back(1);
    auto l = std::get<SubnetGrant>(value).encode();
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

Result<SubnetCredentialSet, SubnetError> SubnetCredentialSet::decode(ByteSpan bytes) {
  if (bytes.empty()) return err(SubnetError::InvalidFormat);
  if (bytes[0] == 1) {
    if (bytes.size() != kDirectCredentialSetSize) return err(SubnetError::InvalidFormat);
    auto g = SubnetGrant::decode(bytes.subspan(1));
    if (!g.ok()) return err(g.error());
    return SubnetCredentialSet{std::move(*g)};
  }
  if (bytes[0] == 2) {
    // With the total fixed at 357, the issuer grant takes bytes 1..158 and the rest is exactly the
    // leaf's 198. The two are decoded independently; whether the leaf agrees with its issuer grant
    // is not tested here.
    if (bytes.size() != kDelegatedCredentialSetSize) return err(SubnetError::InvalidFormat);
    auto g = SubnetIssuerGrant::decode(bytes.subspan(1, kSubnetIssuerGrantSize));
    if (!g.ok()) return err(g.error());
    auto l = SubnetGrant::decode(bytes.subspan(1 + kSubnetIssuerGrantSize));
    if (!l.ok()) return err(l.error());
    return SubnetCredentialSet{DelegatedCredential{std::move(*g), std::move(*l)}};
  }
  return err(SubnetError::InvalidFormat);
}

// Checks the request against the issuer grant, fits a window inside the grant's, then signs a leaf
// with the node's key. The leaf's issuer is taken from issuer.keypair and is not compared with
// g.issuer, so the caller must pair the right key with the grant.
Result<SubnetCredentialSet, SubnetError> issue_delegated_leaf(const SubnetNodeIssuer& issuer,
                                                             const EntityId& authority,
                                                             SubnetId scope,
                                                             uint32_t topology_epoch,
                                                             uint8_t rights,
                                                             const EntityId& subject,
                                                             uint64_t now_secs) {
  const SubnetIssuerGrant& g = issuer.grant;
  if (authority != g.authority || topology_epoch != g.topology_epoch) {
    return err(SubnetError::Expired);
  }
  if (!g.scope.contains(scope)) return err(SubnetError::Expired);
  // Finds any right the grant does not hold. With max_rights 3, asking for 5 leaves bit 4 and is
  // refused. Asking for 0 passes this mask but is refused later by SubnetGrant::issue.
  if ((rights & ~g.max_rights) != 0) return err(SubnetError::Expired);
  // Backdates the start by 60 seconds where the grant allows, so a clock slightly behind this one
  // already accepts the leaf. With now 1,000,000, a leaf lifetime of 3600 and a grant running from
  // 999,980 to 1,001,000, start is 999,980 and end 1,001,000.
  uint64_t start = std::max(g.not_before, subnet_sub_secs(now_secs, 60));
  uint64_t end = std::min(g.not_after, subnet_add_secs(now_secs, issuer.leaf_ttl_secs));
  // Catches windows that do not overlap, and keeps end - start below from wrapping or being 0.
  if (start >= end) return err(SubnetError::Expired);
  // The cap matters because backdating lengthens the window: a leaf lifetime of 2,592,000 can give
  // 2,592,060 seconds, which issue would refuse as too wide. Capping moves the end, not the start.
  auto leaf = SubnetGrant::issue(issuer.keypair, authority, scope, topology_epoch, subject, rights,
                                 issuer.leaf_generation, start,
                                 std::min(end - start, kMaxSubnetGrantTtlSecs));
  // Folds rights and signing errors into Expired, so callers cannot tell the refusals apart.
  if (!leaf.ok()) return err(SubnetError::Expired);
  return SubnetCredentialSet{DelegatedCredential{g, std::move(*leaf)}};
}

}  // namespace zev
