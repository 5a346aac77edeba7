#include "platform/ed25519.h"

#include <sodium.h>

#include <cstring>

#include "platform/crypto_init.h"
#include "platform/panic.h"

namespace zev {

std::string_view message(Ed25519Error e) {
  switch (e) {
    case Ed25519Error::InvalidPublicKey:
      return "invalid public key";
    case Ed25519Error::InvalidSignature:
      return "invalid signature";
  }
  return "invalid signature";
}

Ed25519SigningKey Ed25519SigningKey::from_seed(Ed25519SeedSpan seed) {
  ensure_sodium();
  Ed25519SigningKey key;
  if (crypto_sign_ed25519_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data()) !=
      0)
    bug("Ed25519: key expansion failed");
  return key;
}

Ed25519SigningKey Ed25519SigningKey::clone() const {
  Ed25519SigningKey key;
  key.secret_ = secret_.clone();
  key.public_key_ = public_key_;
  return key;
}

SecretBytes<kEd25519SeedSize> Ed25519SigningKey::seed() const {
  return SecretBytes<kEd25519SeedSize>(secret_.span().first<kEd25519SeedSize>());
}

Ed25519Signature Ed25519SigningKey::sign(ByteSpan message) const {
  ensure_sodium();
  Ed25519Signature sig{};
  if (crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(),
                                   secret_.data()) != 0)
    fatal("signature operation failed");
  return sig;
}

// ---- point decoding: arithmetic mod p = 2^255 - 19 ----
//
// Field elements as five 51-bit limbs. Public data only, so variable time is
// fine. Limbs stay below 2^52 between operations.
namespace {

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

struct Fe {
  uint64_t v[5];
};

uint64_t load64_le(const uint8_t* p) {
  uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
  return r;
}

// Reads the low 255 bits; values from p to 2^255 - 1 are used as they are,
// i.e. reduced mod p by the arithmetic.
Fe fe_from_bytes(const uint8_t s[32]) {
  uint64_t w0 = load64_le(s), w1 = load64_le(s + 8), w2 = load64_le(s + 16),
           w3 = load64_le(s + 24);
  return Fe{{w0 & kMask51, ((w0 >> 51) | (w1 << 13)) & kMask51,
             ((w1 >> 38) | (w2 << 26)) & kMask51, ((w2 >> 25) | (w3 << 39)) & kMask51,
             (w3 >> 12) & kMask51}};
}

void fe_carry(Fe& a) {
  uint64_t c;
  c = a.v[0] >> 51; a.v[0] &= kMask51; a.v[1] += c;
  c = a.v[1] >> 51; a.v[1] &= kMask51; a.v[2] += c;
  c = a.v[2] >> 51; a.v[2] &= kMask51; a.v[3] += c;
  c = a.v[3] >> 51; a.v[3] &= kMask51; a.v[4] += c;
  c = a.v[4] >> 51; a.v[4] &= kMask51; a.v[0] += 19 * c;
  c = a.v[0] >> 51; a.v[0] &= kMask51; a.v[1] += c;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  fe_carry(r);
  return r;
}

// a - b computed as a + 4p - b so no limb goes negative.
Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr uint64_t k4p0 = 4 * ((uint64_t{1} << 51) - 19);
  constexpr uint64_t k4pi = 4 * ((uint64_t{1} << 51) - 1);
  Fe r;
  r.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4pi - b.v[i];
  fe_carry(r);
  return r;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  using Uint128 = unsigned __int128;
  const uint64_t* x = a.v;
  const uint64_t* y = b.v;
  uint64_t y1_19 = 19 * y[1], y2_19 = 19 * y[2], y3_19 = 19 * y[3], y4_19 = 19 * y[4];
  Uint128 r0 = (Uint128)x[0] * y[0] + (Uint128)x[1] * y4_19 + (Uint128)x[2] * y3_19 + (Uint128)x[3] * y2_19 +
            (Uint128)x[4] * y1_19;
  Uint128 r1 = (Uint128)x[0] * y[1] + (Uint128)x[1] * y[0] + (Uint128)x[2] * y4_19 + (Uint128)x[3] * y3_19 +
            (Uint128)x[4] * y2_19;
  Uint128 r2 = (Uint128)x[0] * y[2] + (Uint128)x[1] * y[1] + (Uint128)x[2] * y[0] + (Uint128)x[3] * y4_19 +
            (Uint128)x[4] * y3_19;
  Uint128 r3 = (Uint128)x[0] * y[3] + (Uint128)x[1] * y[2] + (Uint128)x[2] * y[1] + (Uint128)x[3] * y[0] +
            (Uint128)x[4] * y4_19;
  Uint128 r4 = (Uint128)x[0] * y[4] + (Uint128)x[1] * y[3] + (Uint128)x[2] * y[2] + (Uint128)x[3] * y[1] +
            (Uint128)x[4] * y[0];
  r1 += (uint64_t)(r0 >> 51);
  r2 += (uint64_t)(r1 >> 51);
  r3 += (uint64_t)(r2 >> 51);
  r4 += (uint64_t)(r3 >> 51);
  Fe r{{(uint64_t)r0 & kMask51, (uint64_t)r1 & kMask51, (uint64_t)r2 & kMask51,
        (uint64_t)r3 & kMask51, (uint64_t)r4 & kMask51}};
  r.v[0] += 19 * (uint64_t)(r4 >> 51);
  fe_carry(r);
  return r;
}

Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

Fe fe_sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

// Canonical value in [0, p).
Fe fe_reduce_full(Fe a) {
  fe_carry(a);
  // q = 1 exactly when a >= p: adding 19 then carries out of bit 255.
  uint64_t q = (a.v[0] + 19) >> 51;
  q = (a.v[1] + q) >> 51;
  q = (a.v[2] + q) >> 51;
  q = (a.v[3] + q) >> 51;
  q = (a.v[4] + q) >> 51;
  a.v[0] += 19 * q;
  uint64_t c;
  c = a.v[0] >> 51; a.v[0] &= kMask51; a.v[1] += c;
  c = a.v[1] >> 51; a.v[1] &= kMask51; a.v[2] += c;
  c = a.v[2] >> 51; a.v[2] &= kMask51; a.v[3] += c;
  c = a.v[3] >> 51; a.v[3] &= kMask51; a.v[4] += c;
  a.v[4] &= kMask51;  // drops 2^255, which together with +19 subtracts p
  return a;
}

bool fe_equals_small(const Fe& a, uint64_t k) {
  Fe r = fe_reduce_full(a);
  return r.v[0] == k && r.v[1] == 0 && r.v[2] == 0 && r.v[3] == 0 && r.v[4] == 0;
}

// a^((p-1)/2) = a^(2^254 - 10): 1 for a non-zero square, p-1 for a non-square.
Fe fe_legendre(const Fe& a) {
  Fe a2 = fe_sq(a);                        // 2
  Fe a9 = fe_mul(fe_sq_n(a2, 2), a);       // 9
  Fe a11 = fe_mul(a9, a2);                 // 11
  Fe t = fe_mul(fe_sq(a11), a9);           // 2^5 - 1
  Fe e10 = fe_mul(fe_sq_n(t, 5), t);       // 2^10 - 1
  Fe e20 = fe_mul(fe_sq_n(e10, 10), e10);  // 2^20 - 1
  Fe e40 = fe_mul(fe_sq_n(e20, 20), e20);  // 2^40 - 1
  Fe e50 = fe_mul(fe_sq_n(e40, 10), e10);  // 2^50 - 1
  Fe e100 = fe_mul(fe_sq_n(e50, 50), e50); // 2^100 - 1
  Fe e200 = fe_mul(fe_sq_n(e100, 100), e100);  // 2^200 - 1
  Fe e250 = fe_mul(fe_sq_n(e200, 50), e50);    // 2^250 - 1
  // (2^250 - 1) * 16 + 6 = 2^254 - 10
  Fe a6 = fe_mul(fe_sq(a2), a2);
  return fe_mul(fe_sq_n(e250, 4), a6);
}

// d = -121665 / 121666 mod p, little-endian.
constexpr uint8_t kEdwardsD[32] = {
    0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41, 0x41, 0x4d, 0x0a, 0x70, 0x00,
    0x98, 0xe8, 0x79, 0x77, 0x79, 0x40, 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};

}  // namespace

bool ed25519_point_decodes(Ed25519PublicKeySpan encoded) {
  const bool sign = (encoded[31] & 0x80) != 0;
  const Fe one{{1, 0, 0, 0, 0}};
  Fe y = fe_from_bytes(encoded.data());
  Fe y2 = fe_sq(y);
  Fe u = fe_sub(y2, one);
  Fe v = fe_add(fe_mul(fe_from_bytes(kEdwardsD), y2), one);  // never 0: -1/d is not a square
  // x = 0 exactly when u = 0, and then -0 has no encoding.
  if (fe_equals_small(u, 0)) return !sign;
  // u/v is a square iff u*v is.
  return fe_equals_small(fe_legendre(fe_mul(u, v)), 1);
}

Status<Ed25519Error> ed25519_verify(Ed25519PublicKeySpan public_key, ByteSpan message,
                                    Ed25519SignatureSpan signature) {
  ensure_sodium();
  // libsodium (built without ED25519_COMPAT) rejects a non-canonical s, a
  // small-order R or key, a non-canonical key and a key that does not decode,
  // and compares the recomputed R bytewise, so an R that does not decode
  // cannot match. Only a failure pays for telling a bad key from a bad
  // signature (the decode check costs about a tenth of a verification).
  if (crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                          public_key.data()) != 0) {
    if (!ed25519_point_decodes(public_key)) return err(Ed25519Error::InvalidPublicKey);
    return err(Ed25519Error::InvalidSignature);
  }
  return {};
}

}  // namespace zev
