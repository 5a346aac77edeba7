// ChaCha20-Poly1305 AEAD (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/bytes.h"

namespace zev {

inline constexpr size_t kChaChaKeySize = 32;
inline constexpr size_t kChaChaNonceSize = 12;
inline constexpr size_t kChaChaTagSize = 16;

using ChaChaKeySpan = std::span<const uint8_t, kChaChaKeySize>;
using ChaChaNonceSpan = std::span<const uint8_t, kChaChaNonceSize>;

// A keyed cipher for the packet path: the key is set once, each call supplies
// only the nonce, and nothing is allocated per call. Encrypts in place with a
// detached tag.
//
// Not thread-safe: one instance per direction and per thread. Move-only; a
// moved-from instance may only be destroyed or assigned to.
class ChaCha20Poly1305 {
 public:
  explicit ChaCha20Poly1305(ChaChaKeySpan key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // Encrypts `data` in place and writes the tag over `aad` and the ciphertext.
  void seal_in_place(ChaChaNonceSpan nonce, ByteSpan aad, MutableByteSpan data,
                     std::span<uint8_t, kChaChaTagSize> tag_out);

  // Decrypts `data` in place when `tag` authenticates `aad` and `data`.
  // Returns false on a wrong tag; the contents of `data` are then unspecified
  // (currently zeroed) and must be discarded.
  [[nodiscard]] bool open_in_place(ChaChaNonceSpan nonce, ByteSpan aad, MutableByteSpan data,
                                   std::span<const uint8_t, kChaChaTagSize> tag);

 private:
  void* ctx_ = nullptr;  // the library's cipher context, owned
};

// One-shot forms (Noise cipher state): ciphertext || tag.
Bytes chacha20poly1305_seal(ChaChaKeySpan key, ChaChaNonceSpan nonce, ByteSpan aad,
                            ByteSpan plaintext);
// Nothing when `ciphertext` is shorter than a tag or does not authenticate.
std::optional<Bytes> chacha20poly1305_open(ChaChaKeySpan key, ChaChaNonceSpan nonce,
                                           ByteSpan aad, ByteSpan ciphertext);

}  // namespace zev
