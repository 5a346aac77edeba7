// XChaCha20-Poly1305 AEAD (IETF construction): 32-byte key, 24-byte nonce,
// 16-byte tag appended to the ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/bytes.h"

namespace zev {

inline constexpr size_t kXChaChaKeySize = 32;
inline constexpr size_t kXChaChaNonceSize = 24;
inline constexpr size_t kXChaChaTagSize = 16;

using XChaChaKeySpan = std::span<const uint8_t, kXChaChaKeySize>;
using XChaChaNonceSpan = std::span<const uint8_t, kXChaChaNonceSize>;

// Returns ciphertext || tag.
Bytes xchacha20poly1305_seal(XChaChaKeySpan key, XChaChaNonceSpan nonce, ByteSpan aad,
                             ByteSpan plaintext);
// Nothing when `ciphertext` is shorter than a tag or does not authenticate.
std::optional<Bytes> xchacha20poly1305_open(XChaChaKeySpan key, XChaChaNonceSpan nonce,
                                            ByteSpan aad, ByteSpan ciphertext);

// Allocation-free forms for fixed-size records. `out` must be exactly
// plaintext + tag (seal) or ciphertext - tag (open) bytes long; another size
// is a programming error. open_into leaves `out` zeroed when it fails.
void xchacha20poly1305_seal_into(XChaChaKeySpan key, XChaChaNonceSpan nonce, ByteSpan aad,
                                 ByteSpan plaintext, MutableByteSpan out);
[[nodiscard]] bool xchacha20poly1305_open_into(XChaChaKeySpan key, XChaChaNonceSpan nonce,
                                               ByteSpan aad, ByteSpan ciphertext,
                                               MutableByteSpan out);

}  // namespace zev
