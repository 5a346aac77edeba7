/*
 * Seals and opens byte buffers with libsodium, either into a buffer the caller supplies or into a
 * new one. The allocating forms size the output and hand over to the `_into` forms, which hold the
 * library calls. A wrong output size goes to `bug`, while data that does not authenticate is an
 * ordinary false or empty result. A nonce must not be used twice with one key.
 */
#include "platform/xchacha20poly1305.h"

#include <sodium.h>

#include "platform/crypto_init.h"
#include "platform/panic.h"
#include "platform/secure_bytes.h"

namespace zev {

void xchacha20poly1305_seal_into(XChaChaKeySpan key, XChaChaNonceSpan nonce, ByteSpan aad,
                                 ByteSpan plaintext, MutableByteSpan out) {
  if (out.size() != plaintext.size() + kXChaChaTagSize)
    bug("XChaCha20Poly1305: seal output size is not plaintext + tag");
  ensure_sodium();
  unsigned long long out_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(),
                                                 plaintext.size(), aad.data(), aad.size(),
                                                 nullptr, nonce.data(), key.data()) != 0 ||
      out_len != out.size())
    bug("XChaCha20Poly1305: encryption failed");
}

bool xchacha20poly1305_open_into(XChaChaKeySpan key, XChaChaNonceSpan nonce, ByteSpan aad,
                                 ByteSpan ciphertext, MutableByteSpan out) {
  // The length test comes first because the subtraction would wrap for a ciphertext under 16
  // bytes.
  if (ciphertext.size() < kXChaChaTagSize || out.size() != ciphertext.size() - kXChaChaTagSize)
    bug("XChaCha20Poly1305: open output size is not ciphertext - tag");
  ensure_sodium();
  unsigned long long out_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ciphertext.data(),
                                                 ciphertext.size(), aad.data(), aad.size(),
                                                 nonce.data(), key.data()) != 0) {
    // A record buffer that is used again keeps nothing of its earlier contents after a failure.
    secure_wipe(out.data(), out.size());
    return false;
  }
  return true;
}

Bytes xchacha20poly1305_seal(XChaChaKeySpan key, XChaChaNonceSpan nonce, ByteSpan aad,
                             ByteSpan plaintext) {
  Bytes out(plaintext.size() + kXChaChaTagSize);
  xchacha20poly1305_seal_into(key, nonce, aad, plaintext, out);
  return out;
}

std::optional<Bytes> xchacha20poly1305_open(XChaChaKeySpan key, XChaChaNonceSpan nonce,
                                            ByteSpan aad, ByteSpan ciphertext) {
  // Short input returns here, before open_into would treat it as a bug: 15 bytes give nothing, 16
  // can open to an empty plaintext.
  if (ciphertext.size() < kXChaChaTagSize) return std::nullopt;
  Bytes out(ciphertext.size() - kXChaChaTagSize);
  if (!xchacha20poly1305_open_into(key, nonce, aad, ciphertext, out)) return std::nullopt;
  return out;
}

}  // namespace zev
