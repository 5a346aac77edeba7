// The browser bootstrap credential: one line of text that gives a web client
// an anchor invite, the anchor's Noise key, the trust domain's PSK and the
// page to open, signed by the issuer. The text holds the PSK in clear.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/enrollment/anchor_invite.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

class EntityKeypair;

inline constexpr std::string_view kBootstrapPrefix = "zez-bootstrap:";
inline constexpr std::string_view kBootstrapSignLabel = "zev-edev browser bootstrap credential v2";
inline constexpr uint8_t kBootstrapVersion = 2;
inline constexpr size_t kMaxBootstrapBase64 = 16384;
inline constexpr size_t kMaxBootstrapRecord = 8192;
inline constexpr size_t kMaxBootstrapUrl = 1024;

struct BootstrapCredentialError {
  enum class Kind : uint8_t {
    Malformed,              // reason
    UnsupportedVersion,     // version
    MalformedInvite,        // invite
    NonceExpired,           // expires_at, now
    PskExpired,             // expires_at, now
    TrustDomainMismatch,    // credential_domain, anchor_domain
    TrustDomainIdMismatch,  // the id is not the digest of the credential's PSK
    IssuerMismatch,         // credential_issuer, trusted_issuer
    BadSignature,
    UrlUnusable,  // reason
  };
  Kind kind = Kind::Malformed;
  std::string reason;
  uint8_t version = 0;
  AnchorInviteError invite;
  uint64_t expires_at = 0;
  uint64_t now = 0;
  ByteArray<16> credential_domain{};
  ByteArray<16> anchor_domain{};
  std::string credential_issuer;
  std::string trusted_issuer;

  static BootstrapCredentialError of(Kind kind, std::string_view reason = {});
  std::string message() const;
};

// offset     size field (little-endian)
//      0        4 magic "RMBC"
//      4        1 version (2)
//      5        4 L, the length of the anchor invite record
//      9        L anchor invite record (AnchorInvite)
//  9 + L       32 anchor_noise_pubkey
// 41 + L       32 psk
// 73 + L       16 trust_domain_id (bootstrap_trust_domain_digest of psk)
// 89 + L        8 psk_expires_at (unix seconds)
// 97 + L        4 U, the length of bootstrap_url
// 101 + L       U bootstrap_url (UTF-8, at most 1024 bytes)
// 101 + L + U  32 issuer (Ed25519 public key)
// 133 + L + U  64 signature over kBootstrapSignLabel and bytes 4 .. 133 + L + U
struct BootstrapCredential {
  AnchorInvite anchor_invite;
  ByteArray<32> anchor_noise_pubkey{};
  SecretBytes<32> psk;
  ByteArray<16> trust_domain_id{};
  uint64_t psk_expires_at = 0;
  std::string bootstrap_url;
  ByteArray<32> issuer{};
  ByteArray<64> signature{};

  // The label, then the record from the version byte through `issuer`.
  Bytes signed_payload() const;
  // "zez-bootstrap:" and the record in unpadded URL-safe base64; the stored
  // signature is written as it is. The text holds the PSK: the caller wipes it.
  std::string encode() const;
  // Refusals in the record's order; after them the issuer signature is
  // verified (BadSignature), so a decoded credential is one its issuer made.
  static Result<BootstrapCredential, BootstrapCredentialError> decode(std::string_view text);

  // Current at `now`: its id is its PSK's, and neither the invite nonce nor
  // the PSK has expired (a time equal to an expiry is expired).
  Status<BootstrapCredentialError> check_current(uint64_t now) const;
  // Whether `issuer` is the one the caller trusts (IssuerMismatch, both keys
  // as lowercase hex).
  Status<BootstrapCredentialError> check_issuer(std::span<const uint8_t, 32> trusted) const;
};

// What a credential is minted from; the invite's nonce is drawn at minting.
struct BootstrapTerms {
  ByteArray<32> root{};
  uint64_t nonce_expires_at = 0;
  std::string rendezvous;
  ByteArray<32> anchor_noise_pubkey{};
  SecretBytes<32> psk;
  uint64_t psk_expires_at = 0;
  std::string bootstrap_url;
};

// The OS random source failed while drawing the invite nonce.
struct BootstrapMintError {
  int os_error = 0;
  std::string message() const;
};

// Fills the invite with a fresh nonce, derives the trust-domain id and signs
// with `signer`, which must hold its secret key.
Result<BootstrapCredential, BootstrapMintError> mint_bootstrap_credential(
    const BootstrapTerms& terms, const EntityKeypair& signer);

// Whether a browser treats the URL as a secure context: https with a host,
// or plain http on localhost, 127.0.0.1 or [::1] only.
Status<BootstrapCredentialError> check_bootstrap_url(std::string_view url);

// Whether `credential` belongs to the trust domain of `psk` (the anchor's).
Status<BootstrapCredentialError> trust_domain_matches(const BootstrapCredential& credential,
                                                      std::span<const uint8_t, 32> psk);

}  // namespace zev
