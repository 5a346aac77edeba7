// The error of the wire's cryptography.
#pragma once

#include <string>

namespace zev {

struct CryptoError {
  enum class Kind { Handshake, Encryption, Decryption, InvalidKey, InvalidNonce };

  Kind kind;
  std::string text;  // empty for InvalidNonce

  static CryptoError handshake(std::string t) { return {Kind::Handshake, std::move(t)}; }
  static CryptoError encryption(std::string t) { return {Kind::Encryption, std::move(t)}; }
  static CryptoError decryption(std::string t) { return {Kind::Decryption, std::move(t)}; }
  static CryptoError invalid_key(std::string t) { return {Kind::InvalidKey, std::move(t)}; }
  static CryptoError invalid_nonce() { return {Kind::InvalidNonce, {}}; }

  // Display form, e.g. "decryption error: decryption failed".
  std::string message() const;

  bool operator==(const CryptoError&) const = default;
};

}  // namespace zev
