// BLAKE2s-256 (RFC 7693), plain and keyed, and the HMAC / HKDF built on it
// the way the Noise protocol framework defines them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"
#include "platform/secure_bytes.h"

namespace zev {

inline constexpr size_t kBlake2sOutSize = 32;
inline constexpr size_t kBlake2sMaxKeySize = 32;
inline constexpr size_t kBlake2sBlockSize = 64;

ByteArray<kBlake2sOutSize> blake2s_256(ByteSpan data);

// Keyed mode (digest length 32, key length = key.size()). A key longer than
// 32 bytes is a programming error; an empty key means unkeyed.
ByteArray<kBlake2sOutSize> blake2s_256_keyed(ByteSpan key, ByteSpan data);

// Incremental form of the two functions above. The state, which holds
// key-derived material, is wiped on destruction.
class Blake2s {
 public:
  Blake2s();
  explicit Blake2s(ByteSpan key);
  ~Blake2s();
  Blake2s(const Blake2s&) = delete;
  Blake2s& operator=(const Blake2s&) = delete;

  void update(ByteSpan data);
  // Finishes the hash; the object must not be updated or finished again.
  ByteArray<kBlake2sOutSize> final();

 private:
  // Room for the library's state, which this header must not name.
  alignas(8) uint8_t state_[192];
  bool finished_ = false;
};

// HMAC-BLAKE2s (RFC 2104 with the 64-byte block, 32-byte output).
SecretBytes<kBlake2sOutSize> hmac_blake2s(ByteSpan key, ByteSpan data);

// Noise HKDF(chaining_key, input_key_material, N) for N = 2 or 3:
//   temp = HMAC(ck, ikm); out1 = HMAC(temp, 0x01);
//   out_i = HMAC(temp, out_{i-1} || i).
template <size_t N>
std::array<SecretBytes<kBlake2sOutSize>, N> hkdf_blake2s(ByteSpan chaining_key, ByteSpan ikm);

extern template std::array<SecretBytes<kBlake2sOutSize>, 2> hkdf_blake2s<2>(ByteSpan, ByteSpan);
extern template std::array<SecretBytes<kBlake2sOutSize>, 3> hkdf_blake2s<3>(ByteSpan, ByteSpan);

}  // namespace zev
