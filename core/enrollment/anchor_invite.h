// The invite a browser bootstrap credential carries: which mesh root it
// belongs to, a single-use nonce and where the client meets the anchor.
#pragma once

#include <cstdint>
#include <string>

#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

// Why an anchor invite record did not decode; `reason` names the field.
struct AnchorInviteError {
  std::string reason;

  std::string message() const;
  friend bool operator==(const AnchorInviteError&, const AnchorInviteError&) = default;
};

// offset size field (little-endian)
//      0    4 magic "RMI1"
//      4   32 root (the mesh root's public key)
//     36   16 nonce
//     52    8 nonce_expires_at (unix seconds)
//     60    4 R, the length of rendezvous
//     64    R rendezvous (UTF-8)
struct AnchorInvite {
  static constexpr size_t kFixedSize = 64;

  ByteArray<32> root{};
  ByteArray<16> nonce{};
  uint64_t nonce_expires_at = 0;
  std::string rendezvous;

  Bytes encode() const;
  // Exactly one record: anything after the rendezvous is refused.
  static Result<AnchorInvite, AnchorInviteError> decode(ByteSpan bytes);

  friend bool operator==(const AnchorInvite&, const AnchorInvite&) = default;
};

}  // namespace zev
