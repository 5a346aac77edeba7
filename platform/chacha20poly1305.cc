/*
 * Provides the same AEAD in two ways. The class keeps one OpenSSL context with the key bound, and
 * each call sets a nonce, feeds the associated data, then the message, and finally writes or
 * checks a detached tag. The one-shot functions use libsodium, take the key on each call and keep
 * the tag at the end of the ciphertext. A failed authentication is an ordinary result, while a
 * failed encryption goes to bug().
 */
#include "platform/chacha20poly1305.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <utility>

#include "platform/crypto_init.h"
#include "platform/panic.h"
#include "platform/secure_bytes.h"

namespace zev {
namespace {

EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// OpenSSL takes lengths as int, so a larger size_t would be cut to a wrong or negative length.
int checked_len(size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) bug("ChaCha20Poly1305: input longer than INT_MAX");
  return static_cast<int>(n);
}

}  // namespace

// The nonce stays unset here. Each later call passes its own direction along with the nonce, so
// the encrypt flag given here does not limit the instance to sealing.
ChaCha20Poly1305::ChaCha20Poly1305(ChaChaKeySpan key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) bug("ChaCha20Poly1305: cannot allocate cipher context");
  // The key is bound here once; later calls only reset the nonce.
  if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 1) != 1) {
    // The destructor does not run for an object whose constructor fails, so the context has to be
    // freed here.
    EVP_CIPHER_CTX_free(ctx);
    bug("ChaCha20Poly1305: cipher initialisation failed");
  }
  ctx_ = ctx;
}

ChaCha20Poly1305::~ChaCha20Poly1305() {
  // EVP_CIPHER_CTX_free cleanses the key schedule.
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(as_ctx(ctx_));
}

// Leaves the source with a null context, so its destructor frees nothing and a later seal or open
// on it reaches bug().
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)) {}

ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) EVP_CIPHER_CTX_free(as_ctx(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void ChaCha20Poly1305::seal_in_place(ChaChaNonceSpan nonce, ByteSpan aad, MutableByteSpan data,
                                     std::span<uint8_t, kChaChaTagSize> tag_out) {
  if (ctx_ == nullptr) bug("ChaCha20Poly1305: use after move");
  EVP_CIPHER_CTX* ctx = as_ctx(ctx_);
  int len = 0;
  // Null cipher and key arguments keep the ones already bound; only the nonce and direction
  // change.
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) == 1;
  // A null output buffer marks the input as associated data, which must go in before any message
  // bytes.
  if (ok && !aad.empty())
    ok = EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), checked_len(aad.size())) == 1;
  if (ok && !data.empty())
    ok = EVP_CipherUpdate(ctx, data.data(), &len, data.data(), checked_len(data.size())) == 1;
  // The tag exists only once the final step has run, so it is fetched afterwards.
  if (ok) ok = EVP_CipherFinal_ex(ctx, nullptr, &len) == 1;
  if (ok)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChaChaTagSize),
                             tag_out.data()) == 1;
  if (!ok) bug("ChaCha20Poly1305: encryption failed");
}

bool ChaCha20Poly1305::open_in_place(ChaChaNonceSpan nonce, ByteSpan aad, MutableByteSpan data,
                                     std::span<const uint8_t, kChaChaTagSize> tag) {
  if (ctx_ == nullptr) bug("ChaCha20Poly1305: use after move");
  EVP_CIPHER_CTX* ctx = as_ctx(ctx_);
  int len = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1)
    bug("ChaCha20Poly1305: nonce setup failed");
  // The library only reads the tag; the ctrl interface just lacks const.
  bool ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kChaChaTagSize),
                                const_cast<uint8_t*>(tag.data())) == 1;
  if (ok && !aad.empty())
    ok = EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), checked_len(aad.size())) == 1;
  if (ok && !data.empty())
    ok = EVP_CipherUpdate(ctx, data.data(), &len, data.data(), checked_len(data.size())) == 1;
  // The final step compares the tag set above with the computed one and fails on a mismatch.
  if (ok) ok = EVP_CipherFinal_ex(ctx, nullptr, &len) == 1;
  // Decryption runs before the tag check; never leave unauthenticated plaintext behind.
  if (!ok) secure_wipe(data.data(), data.size());
  return ok;
}

Bytes chacha20poly1305_seal(ChaChaKeySpan key, ChaChaNonceSpan nonce, ByteSpan aad,
                            ByteSpan plaintext) {
  ensure_sodium();
  // The tag follows the ciphertext, so 100 bytes of plaintext give 116 bytes of output.
  Bytes out(plaintext.size() + kChaChaTagSize);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(),
                                                plaintext.size(), aad.data(), aad.size(), nullptr,
                                                nonce.data(), key.data()) != 0 ||
      out_len != out.size())
    bug("ChaCha20Poly1305: encryption failed");
  return out;
}

std::optional<Bytes> chacha20poly1305_open(ChaChaKeySpan key, ChaChaNonceSpan nonce,
                                           ByteSpan aad, ByteSpan ciphertext) {
  // Without this check the unsigned subtraction below would wrap for short input. Exactly 16 bytes
  // is valid input: an empty message whose tag is still verified.
  if (ciphertext.size() < kChaChaTagSize) return std::nullopt;
  ensure_sodium();
  Bytes out(ciphertext.size() - kChaChaTagSize);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ciphertext.data(),
                                                ciphertext.size(), aad.data(), aad.size(),
                                                nonce.data(), key.data()) != 0)
    return std::nullopt;
  return out;
}

}  // namespace zev
