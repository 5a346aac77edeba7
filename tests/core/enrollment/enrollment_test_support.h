// Keys, terms and an independent byte-level writer of invite records for the
// enrollment record tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/enrollment/invite_record.h"

namespace zev::enrollment_test {

inline constexpr uint8_t kNonceByte = 0x4e;

EntityKeypair issuer_keypair();
EntityKeypair device_keypair();
EntityKeypair other_keypair();

// One Zori relation, reached directly at 192.0.2.7:4100, valid 1000..2000.
InviteTerms sample_terms();
InviteRecord mint(const InviteTerms& terms);

// While alive the random source hands out kNonceByte repeated.
struct FixedNonce {
  FixedNonce();
  ~FixedNonce();
};

// While alive the random source fails.
struct FailingRandom {
  FailingRandom();
  ~FailingRandom();
};

// `n` copies of `c`, then `tail`. (Out of line: g++ 12 misreads the inlined
// `std::string(n, c) + tail` as an out-of-bounds copy.)
std::string repeated(size_t n, char c, std::string_view tail = {});

// A flag byte 1, a u32 length and the text.
Bytes flagged_text(std::string_view text);

// The record written field by field from the layout, so tests can break any
// field; the defaults are what sample_terms mints under FixedNonce.
struct RawInvite {
  std::string magic = "RMM1";
  EntityId issuer = issuer_keypair().entity_id();
  std::string trust_domain = "home.lab";
  TrustDomainId trust_domain_id = filled16(0x5a);
  Bytes direct = flagged_text("192.0.2.7:4100");
  Bytes relay = {0};
  Bytes subnet = {0};
  Bytes org = {0};
  Bytes channel = {0};
  ByteArray<32> responder_key = filled32(0x7e);
  ByteArray<16> nonce = filled16(kNonceByte);
  uint64_t issued_at = 1000;
  uint64_t expires_at = 2000;
  uint8_t approval = 0;
  Bytes subject = {0};
  Bytes relations = {1, 1};
  Bytes extra;  // after the relations, inside the signed body

  static ByteArray<16> filled16(uint8_t v);
  static ByteArray<32> filled32(uint8_t v);
  // Flag 1, then the section's fields.
  static Bytes channel_section(std::string_view name, uint64_t hash, uint8_t rights);
  static Bytes subnet_section(uint8_t rights);
  static Bytes org_section();

  Bytes body() const;
  // The body and its signature by `signer`.
  Bytes signed_by(const EntityKeypair& signer) const;
};

}  // namespace zev::enrollment_test
