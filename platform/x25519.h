// X25519 key agreement (RFC 7748).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/bytes.h"
#include "platform/secure_bytes.h"

namespace zev {

inline constexpr size_t kX25519KeySize = 32;

using X25519KeySpan = std::span<const uint8_t, kX25519KeySize>;

struct X25519Keypair {
  SecretBytes<kX25519KeySize> secret;
  ByteArray<kX25519KeySize> public_key;
};

// A fresh keypair from the OS random source. A failing source aborts with
// `fatal_text` (see random_bytes).
X25519Keypair x25519_generate(std::string_view fatal_text);

// The public key of a secret (the secret is clamped as RFC 7748 says).
ByteArray<kX25519KeySize> x25519_public_from_secret(X25519KeySpan secret);

// The shared secret; nothing when the peer key yields the all-zero output
// (a small-order point), which must never be used as a key.
std::optional<SecretBytes<kX25519KeySize>> x25519_shared(X25519KeySpan secret,
                                                         X25519KeySpan peer_public);

}  // namespace zev
