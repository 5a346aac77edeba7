// Shared by the blob tests: digests computed with Debian's b3sum, and
// deterministic content.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/bytes.h"
#include "platform/hex.h"

namespace zev::testing {

// printf 'abc' | b3sum, and b3sum over zero bytes: none, one, 4194304, 4194305.
inline constexpr std::string_view kB3Abc = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
inline constexpr std::string_view kB3Empty = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
inline constexpr std::string_view kB3Zero1 = "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213";
inline constexpr std::string_view kB3Zeros4MiB = "04e52cd2da6a0e1f338b0078369130d96585c1de65057da5dd1283b12fb853e1";
inline constexpr std::string_view kB3Zeros4MiBPlus1 =
    "fd62eab2af9cd2c561814fa8c53d0b26b5a898dbbe571ec57e6ec6684276e06a";

inline ByteArray<32> digest_of_hex(std::string_view hex) { return hex_decode_array<32>(hex).value(); }

inline ByteArray<32> filled_hash(uint8_t b) {
  ByteArray<32> a;
  a.fill(b);
  return a;
}

// Content that differs from seed to seed and from one 4 MiB chunk to the
// next (the last term: chunks of one pattern would otherwise be equal).
inline Bytes patterned_bytes(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 12) + (i >> 22) * 7);
  return b;
}

}  // namespace zev::testing
