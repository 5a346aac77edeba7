/*
 * Makes X25519 key pairs and shared secrets with libsodium; the functions that call the library's
 * curve operations run ensure_sodium first.
 */
#include "platform/x25519.h"

#include <sodium.h>

#include "platform/crypto_init.h"
#include "platform/panic.h"
#include "platform/random.h"

namespace zev {

X25519Keypair x25519_generate(std::string_view fatal_text) {
  X25519Keypair kp;
  random_bytes(kp.secret.mutable_span(), fatal_text);
  // The public key is computed from the secret just drawn, so the two halves match.
  kp.public_key = x25519_public_from_secret(kp.secret.span());
  return kp;
}

ByteArray<kX25519KeySize> x25519_public_from_secret(X25519KeySpan secret) {
  ensure_sodium();
  ByteArray<kX25519KeySize> pub{};
  // Only refuses a secret that clamps to zero, which clamping makes impossible.
  if (crypto_scalarmult_curve25519_base(pub.data(), secret.data()) != 0)
    bug("X25519: base point multiplication failed");
  return pub;
}

std::optional<SecretBytes<kX25519KeySize>> x25519_shared(X25519KeySpan secret,
                                                         X25519KeySpan peer_public) {
  ensure_sodium();
  SecretBytes<kX25519KeySize> shared;
  // libsodium reports failure when the result is all zero, as a low-order peer key makes it; the
  // caller then gets nullopt and not that value.
  if (crypto_scalarmult_curve25519(shared.data(), secret.data(), peer_public.data()) != 0)
    return std::nullopt;
  return shared;
}

}  // namespace zev
