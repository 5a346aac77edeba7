// Permission tokens: Ed25519-signed grants of channel rights, chained from a
// channel's trusted roots down to the entity presenting them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/sharded_map.h"

namespace zev {

inline constexpr uint32_t kRightPublish = 0x01;
inline constexpr uint32_t kRightSubscribe = 0x02;
// Reserved: no channel check needs or grants it; tokens carry it unchanged.
inline constexpr uint32_t kRightReserved = 0x04;
inline constexpr uint32_t kRightDelegate = 0x08;
inline constexpr uint32_t kRightAnyChannel = 0x10;

inline constexpr uint64_t kMaxTokenTtlSecs = 31536000;  // 365 days
inline constexpr size_t kTokenSignedSize = 105;
inline constexpr size_t kTokenSize = 169;
inline constexpr size_t kMaxChainLinks = 8;

enum class TokenError : uint8_t {
  InvalidSignature = 0,
  NotYetValid = 1,
  Expired = 2,
  DelegationExhausted = 3,
  DelegationNotAllowed = 4,
  NotAuthorized = 5,
  Revoked = 6,
  InvalidFormat = 7,
  ReadOnly = 8,
  ZeroTtl = 9,
  TtlTooLong = 10,
};

std::string message(TokenError e);
// The variant's name ("InvalidSignature", ...): what a refused delegation
// carries.
std::string_view token_error_name(TokenError e);

class TokenRevocations;

// offset size field (little-endian)
//      0   32 issuer     Ed25519 public key of the signer
//     32   32 subject    EntityId of the holder
//     64    4 rights     kRight* bits
//     68    8 channel    ChannelHash (ignored with kRightAnyChannel)
//     76    4 generation compared with the issuer's revocation floor
//     80    8 not_before Unix seconds
//     88    8 expires    Unix seconds, exclusive
//     96    1 depth      remaining delegation depth
//     97    8 nonce      random
//    105   64 signature  by issuer over bytes 0..104, no domain label
struct PermissionToken {
  EntityId issuer;
  EntityId subject;
  uint32_t rights = 0;
  ChannelHash channel;
  uint32_t generation = 0;
  uint64_t not_before = 0;
  uint64_t expires = 0;
  uint8_t depth = 0;
  uint64_t nonce = 0;
  Signature signature{};

  // A root token from `signer`, valid from `now` for `ttl_secs`.
  static Result<PermissionToken, TokenError> issue(const EntityKeypair& signer,
                                                   const EntityId& subject, ChannelHash channel,
                                                   uint32_t rights, uint32_t generation,
                                                   uint8_t depth, uint64_t ttl_secs, uint64_t now);
  // A child of `parent` for `subject`, narrowed to `requested_rights`.
  static Result<PermissionToken, TokenError> delegate(const PermissionToken& parent,
                                                      const EntityKeypair& signer,
                                                      const EntityId& subject,
                                                      uint32_t requested_rights, uint64_t now);

  ByteArray<kTokenSignedSize> signed_bytes() const;
  ByteArray<kTokenSize> to_bytes() const;
  static PermissionToken from_bytes(std::span<const uint8_t, kTokenSize> b);

  // Signs bytes 0..104 as they stand; ReadOnly for a public-only keypair.
  Status<TokenError> sign_with(const EntityKeypair& signer);
  bool signature_verifies() const;

  // The check the token cache applies to one of the node's own tokens.
  bool authorizes(const EntityId& subject, uint32_t required, ChannelHash channel,
                  const TokenRevocations& revocations, uint64_t skew, uint64_t now) const;

  friend bool operator==(const PermissionToken&, const PermissionToken&) = default;
};

// offset size field
//      0    1 count (1..8)
//      1  169 link 0 (root) ... then each further link; nothing after
struct TokenChain {
  std::vector<PermissionToken> links;  // root first, presenter's token last

  Bytes encode() const;
  static Result<TokenChain, TokenError> decode(ByteSpan bytes);

  // Whether the chain grants `required` on `channel` to `subject`, rooted at
  // one of `roots`. An absent chain is an empty one (InvalidFormat).
  Status<TokenError> verify(uint32_t required, ChannelHash channel, const EntityId& subject,
                            std::span<const ByteArray<32>> roots,
                            const TokenRevocations& revocations, uint64_t skew,
                            bool check_signatures, uint64_t now) const;

  friend bool operator==(const TokenChain&, const TokenChain&) = default;
};

// Issuer floors and revoked subjects, consulted by every verification.
class TokenRevocations {
 public:
  TokenRevocations() = default;
  TokenRevocations(const TokenRevocations&) = delete;
  TokenRevocations& operator=(const TokenRevocations&) = delete;

  uint32_t floor(const EntityId& issuer) const;
  bool is_revoked(const EntityId& subject) const;

  // Floors only rise: a lower floor than the recorded one is ignored.
  void raise_floor(const EntityId& issuer, uint32_t floor);
  void revoke_subject(const EntityId& subject);

 private:
  ShardedMap<ByteArray<32>, uint32_t> floors_;
  ShardedMap<ByteArray<32>, std::monostate> revoked_;
  std::atomic<size_t> revoked_count_{0};  // a hint to skip the set while empty
};

// Wall-clock seconds since the epoch, 0 before it.
uint64_t unix_secs(std::chrono::system_clock::time_point t);

}  // namespace zev
