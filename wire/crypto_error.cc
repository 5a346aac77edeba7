/*
 * Builds the display form by putting a prefix for the kind before the stored text.
 */
#include "wire/crypto_error.h"

namespace zev {

std::string CryptoError::message() const {
  switch (kind) {
    case Kind::Handshake: return "handshake error: " + text;
    case Kind::Encryption: return "encryption error: " + text;
    case Kind::Decryption: return "decryption error: " + text;
    case Kind::InvalidKey: return "invalid key: " + text;
    case Kind::InvalidNonce: return "invalid nonce";
  }
  // Reached only when kind holds no named enumerator.
  return "invalid nonce";
}

}  // namespace zev
