/*
 * Issues, delegates, serialises and checks permission tokens and chains of them. signed_bytes
 * fixes the layout that signing, verifying and to_bytes share, and from_bytes has to mirror it.
 * PermissionToken::authorizes judges one token with a plain yes or no, while TokenChain::verify
 * judges a whole chain and reports the first failure. Both consult TokenRevocations and take the
 * current time and the allowed clock skew from the caller.
 */
#include "core/channels/token_chain.h"

#include <algorithm>
#include <limits>

#include "platform/le_codec.h"
#include "platform/random.h"
#include "platform/saturating.h"

namespace zev {

namespace {

constexpr std::string_view kNonceFatal =
    "FATAL: PermissionToken nonce getrandom failure ({}); aborting to avoid predictable token "
    "nonce";

// Stops at 0 instead of wrapping: sat_sub(5, 60) is 0, so a start time smaller than the skew opens
// the window at once rather than near 2^64.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

std::string_view token_error_name(TokenError e) {
  switch (e) {
    case TokenError::InvalidSignature: return "InvalidSignature";
    case TokenError::NotYetValid: return "NotYetValid";
    case TokenError::Expired: return "Expired";
    case TokenError::DelegationExhausted: return "DelegationExhausted";
    case TokenError::DelegationNotAllowed: return "DelegationNotAllowed";
    case TokenError::NotAuthorized: return "NotAuthorized";
    case TokenError::Revoked: return "Revoked";
    case TokenError::InvalidFormat: return "InvalidFormat";
    case TokenError::ReadOnly: return "ReadOnly";
    case TokenError::ZeroTtl: return "ZeroTtl";
    case TokenError::TtlTooLong: return "TtlTooLong";
  }
  return "InvalidFormat";
}

std::string message(TokenError e) {
  switch (e) {
    case TokenError::InvalidSignature:
      return "invalid token signature";
    case TokenError::NotYetValid:
      return "token not yet valid";
    case TokenError::Expired:
      return "token expired";
    case TokenError::DelegationExhausted:
      return "delegation depth exhausted";
    case TokenError::DelegationNotAllowed:
      return "delegation not allowed by scope";
    case TokenError::NotAuthorized:
      return "not authorized";
    case TokenError::Revoked:
      return "token chain link is revoked";
    case TokenError::InvalidFormat:
      return "invalid token format";
    case TokenError::ReadOnly:
      return "signer keypair is public-only";
    case TokenError::ZeroTtl:
      return "token TTL must be > 0 seconds";
    case TokenError::TtlTooLong:
      return "token TTL exceeds the maximum of " + std::to_string(kMaxTokenTtlSecs) + " seconds";
  }
  return "token error";
}

uint64_t unix_secs(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Without the clamp a time before 1970 would become a huge unsigned number and tokens would look
  // expired.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Each offset is the sum of the sizes before it: 32 + 32 = 64 for rights, 64 + 4 = 68 for channel,
// and so on to 97 + 8 = 105 in total. The signature covers exactly these bytes, so moving a field
// breaks the signatures already made.
ByteArray<kTokenSignedSize> PermissionToken::signed_bytes() const {
  ByteArray<kTokenSignedSize> b{};
  std::copy(issuer.bytes.begin(), issuer.bytes.end(), b.begin());
  std::copy(subject.bytes.begin(), subject.bytes.end(), b.begin() + 32);
  le::store32(b.data() + 64, rights);
  le::store64(b.data() + 68, channel.value);
  le::store32(b.data() + 76, generation);
  le::store64(b.data() + 80, not_before);
  le::store64(b.data() + 88, expires);
  b[96] = depth;
  le::store64(b.data() + 97, nonce);
  return b;
}

ByteArray<kTokenSize> PermissionToken::to_bytes() const {
  ByteArray<kTokenSize> b{};
  auto head = signed_bytes();
  std::copy(head.begin(), head.end(), b.begin());
  std::copy(signature.begin(), signature.end(), b.begin() + kTokenSignedSize);
  return b;
}

// Only copies fields, with no check of signature, dates or rights; the result proves nothing until
// verify or authorizes has run on it.
PermissionToken PermissionToken::from_bytes(std::span<const uint8_t, kTokenSize> b) {
  PermissionToken t;
  std::copy(b.begin(), b.begin() + 32, t.issuer.bytes.begin());
  std::copy(b.begin() + 32, b.begin() + 64, t.subject.bytes.begin());
  t.rights = le::load32(b.data() + 64);
  t.channel = ChannelHash{le::load64(b.data() + 68)};
  t.generation = le::load32(b.data() + 76);
  t.not_before = le::load64(b.data() + 80);
  t.expires = le::load64(b.data() + 88);
  t.depth = b[96];
  t.nonce = le::load64(b.data() + 97);
  std::copy(b.begin() + kTokenSignedSize, b.end(), t.signature.begin());
  return t;
}

// Covers the fields as they are now, so changing one afterwards makes signature_verifies fail. On
// an error the old signature stays in place.
Status<TokenError> PermissionToken::sign_with(const EntityKeypair& signer) {
  auto head = signed_bytes();
  auto sig = signer.try_sign(head);
  if (!sig.ok()) return err(TokenError::ReadOnly);
  signature = *sig;
  return {};
}

// Uses the key named in the token itself, so success shows who signed, not that the signer is
// trusted; verify settles that against the roots.
bool PermissionToken::signature_verifies() const {
  auto head = signed_bytes();
  return issuer.verify(head, signature).ok();
}

Result<PermissionToken, TokenError> PermissionToken::issue(const EntityKeypair& signer,
                                                           const EntityId& subject,
                                                           ChannelHash channel, uint32_t rights,
                                                           uint32_t generation, uint8_t depth,
                                                           uint64_t ttl_secs, uint64_t now) {
  if (ttl_secs == 0) return err(TokenError::ZeroTtl);
  if (ttl_secs > kMaxTokenTtlSecs) return err(TokenError::TtlTooLong);
  uint64_t nonce = random_u64(kNonceFatal);
  if (signer.is_read_only()) return err(TokenError::ReadOnly);
  PermissionToken t;
  t.issuer = signer.entity_id();
  t.subject = subject;
  t.rights = rights;
  t.channel = channel;
  t.generation = generation;
  t.not_before = now;
  // Saturates because a wrapped expiry would fall before not_before. With now = 1000 and a TTL of
  // 3600 it is 4600.
  t.expires = saturating_add(now, ttl_secs);
  t.depth = depth;
  t.nonce = nonce;
  ZEV_TRY(t.sign_with(signer));
  return t;
}

Result<PermissionToken, TokenError> PermissionToken::delegate(const PermissionToken& parent,
                                                              const EntityKeypair& signer,
                                                              const EntityId& subject,
                                                              uint32_t requested_rights,
                                                              uint64_t now) {
  // The parent is held to the exact time, with no skew, and its revocation is not looked at here;
  // verify tests that on each link.
  if (!parent.signature_verifies()) return err(TokenError::InvalidSignature);
  if (now < parent.not_before) return err(TokenError::NotYetValid);
  if (now >= parent.expires) return err(TokenError::Expired);
  // issue enforces the same limit, but a parent may have come from decoded bytes.
  if (sat_sub(parent.expires, parent.not_before) > kMaxTokenTtlSecs) {
    return err(TokenError::TtlTooLong);
  }
  if (parent.depth == 0) return err(TokenError::DelegationExhausted);
  if ((parent.rights & kRightDelegate) == 0) return err(TokenError::DelegationNotAllowed);
  // Only the parent's holder may extend it, which gives the issuer-to-subject link that verify
  // demands between neighbours.
  if (signer.entity_id() != parent.subject) return err(TokenError::NotAuthorized);
  uint64_t nonce = random_u64(kNonceFatal);
  PermissionToken t;
  t.issuer = signer.entity_id();
  t.subject = subject;
  // Masking keeps a child from gaining rights, and dropped bits raise no error: a parent with 0x0B
  // and a request for 0x13 give 0x03. Without the delegate bit in the request the child cannot be
  // delegated further, whatever its depth.
  t.rights = parent.rights & requested_rights;
  t.channel = parent.channel;
  // Any floor of 1 or more for the delegating signer therefore revokes this child.
  t.generation = 0;
  t.not_before = now;
  t.expires = parent.expires;
  // Cannot wrap, as a depth of 0 was refused above.
  t.depth = static_cast<uint8_t>(parent.depth - 1);
  t.nonce = nonce;
  if (signer.is_read_only()) return err(TokenError::ReadOnly);
  ZEV_TRY(t.sign_with(signer));
  return t;
}

bool PermissionToken::authorizes(const EntityId& who, uint32_t required, ChannelHash on,
                                 const TokenRevocations& revocations, uint64_t skew,
                                 uint64_t now) const {
  if (!signature_verifies()) return false;
  // The skew widens both ends: with 60 seconds, a token from 1000 to 4600 holds from 940 up to but
  // not including 4660.
  if (now < sat_sub(not_before, skew) || now >= saturating_add(expires, skew)) return false;
  if (sat_sub(expires, not_before) > kMaxTokenTtlSecs) return false;
  if (generation < revocations.floor(issuer) || revocations.is_revoked(subject)) return false;
  if (subject != who) return false;
  // A zero mask would match any rights, so it is refused outright.
  if (required == 0 || (rights & required) != required) return false;
  return channel == on || (rights & kRightAnyChannel) != 0;
}

Bytes TokenChain::encode() const {
  Bytes out;
  out.reserve(1 + kTokenSize * links.size());
  // An empty chain becomes a single zero byte, which decode refuses.
  out.push_back(static_cast<uint8_t>(links.size()));
  for (const auto& t : links) {
    auto b = t.to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

Result<TokenChain, TokenError> TokenChain::decode(ByteSpan bytes) {
  if (bytes.empty()) return err(TokenError::InvalidFormat);
  size_t count = bytes[0];
  // The size must match exactly, so short and padded inputs both fail: two links need 1 + 169 * 2
  // = 339 bytes. Checking this first keeps the subspans in the loop within range.
  if (count < 1 || count > kMaxChainLinks || bytes.size() != 1 + kTokenSize * count) {
    return err(TokenError::InvalidFormat);
  }
  TokenChain chain;
  chain.links.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    chain.links.push_back(
        PermissionToken::from_bytes(bytes.subspan(1 + kTokenSize * i).first<kTokenSize>()));
  }
  return chain;
}

// Ties down both ends first, the first issuer to a root and the last subject to the presenter,
// then judges each link alone, and last each neighbouring pair. This order decides which error a
// chain with several faults returns.
Status<TokenError> TokenChain::verify(uint32_t required, ChannelHash channel,
                                      const EntityId& subject,
                                      std::span<const ByteArray<32>> roots,
                                      const TokenRevocations& revocations, uint64_t skew,
                                      bool check_signatures, uint64_t now) const {
  if (links.empty()) return err(TokenError::InvalidFormat);
  const auto& root_issuer = links.front().issuer.bytes;
  if (std::find(roots.begin(), roots.end(), root_issuer) == roots.end()) {
    return err(TokenError::NotAuthorized);
  }
  if (links.back().subject != subject) return err(TokenError::NotAuthorized);
  for (const auto& t : links) {
    // Turning check_signatures off skips only this step; dates, revocations, rights and the links
    // between tokens are still tested.
    if (check_signatures && !t.signature_verifies()) return err(TokenError::InvalidSignature);
    if (now < sat_sub(t.not_before, skew)) return err(TokenError::NotYetValid);
    if (now >= saturating_add(t.expires, skew)) return err(TokenError::Expired);
    if (sat_sub(t.expires, t.not_before) > kMaxTokenTtlSecs) return err(TokenError::TtlTooLong);
    if (t.generation < revocations.floor(t.issuer) || revocations.is_revoked(t.subject)) {
      return err(TokenError::Revoked);
    }
    // Tested on each link, not just the last, so a child cannot claim a required right that its
    // parent lacked.
    if ((t.rights & required) != required) return err(TokenError::NotAuthorized);
    // Applies to each link as well: an any-channel child under a parent bound to one channel still
    // fails for other channels, because the parent's own link does not match.
    if ((t.rights & kRightAnyChannel) == 0 && t.channel != channel) {
      return err(TokenError::NotAuthorized);
    }
  }
  for (size_t i = 1; i < links.size(); ++i) {
    const auto& parent = links[i - 1];
    const auto& child = links[i];
    if (child.issuer != parent.subject) return err(TokenError::NotAuthorized);
    if ((parent.rights & kRightDelegate) == 0) return err(TokenError::DelegationNotAllowed);
    // Depth must fall strictly: below a parent of 2 a child may hold 1 or 0, and a parent of 0 can
    // have no child.
    if (child.depth >= parent.depth) return err(TokenError::NotAuthorized);
    // Both sides are recorded dates, so no skew applies; the child's window must lie within its
    // parent's.
    if (child.not_before < parent.not_before || child.expires > parent.expires) {
      return err(TokenError::NotAuthorized);
    }
  }
  return {};
}

uint32_t TokenRevocations::floor(const EntityId& issuer) const {
  // An issuer without an entry has floor 0, and no unsigned generation is below that, so nothing
  // is revoked by default.
  return floors_.get(issuer.bytes).value_or(0);
}

bool TokenRevocations::is_revoked(const EntityId& subject) const {
  if (revoked_count_.load(std::memory_order_acquire) == 0) return false;
  return revoked_.contains(subject.bytes);
}

void TokenRevocations::raise_floor(const EntityId& issuer, uint32_t floor) {
  // A new issuer is seeded with the given floor, which max then leaves alone; for a known one, 3
  // arriving after 5 leaves 5.
  floors_.get_or_insert_with(
      issuer.bytes, [floor] { return floor; },
      [floor](uint32_t& f, bool) { f = std::max(f, floor); });
}

void TokenRevocations::revoke_subject(const EntityId& subject) {
  // Only a first insertion counts, so revoking a subject twice adds one. The count rises after the
  // insert, so while it is still 0 is_revoked answers false even though the entry is there.
  if (revoked_.try_insert(subject.bytes, std::monostate{})) {
    revoked_count_.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace zev
