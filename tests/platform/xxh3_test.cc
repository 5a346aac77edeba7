/*
 * Checks the 64-bit XXH3 hash against known values, then uses the one-shot function as the
 * reference for the streaming class. Streaming must give the same digest however the input is cut,
 * with or without a seed.
 */
#include "platform/xxh3.h"

#include <gtest/gtest.h>

#include <utility>

namespace zev {
namespace xxh3_test {
namespace {

// The known hashes were taken over exactly these bytes, so a change to the formula invalidates the
// whole table.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + 3) % 256);
  return b;
}

// Values from the xxhsum tool (-H3) over the same bytes; the lengths cover
// each of the hash's size classes and the stripe/block boundaries.
const struct {
  size_t size;
  uint64_t hash;
} kKnown[] = {
    {0, 0x2d06800538d394c2}, {1, 0x13e608bc156defed},    {3, 0xa9088dda485b481c},
    {4, 0x6d9253b16c8b1ed3}, {8, 0x60539db630471163},    {9, 0xfeff668361d723a8},
    {16, 0xb8c859b0f030b585}, {17, 0x714a04408e79b80f},  {128, 0x67425a03650261bf},
    {129, 0xc664bf3311c6abc4}, {240, 0x64556dc6b462a6cf}, {241, 0x8beadd3a8874fe17},
    {1024, 0x9b81661c641c72b1}, {8192, 0x4bdd498cfc5719ba}, {100000, 0x0c056f6fcc340974},
};

TEST(Xxh3, KnownValues) {
  for (const auto& k : kKnown) {
    SCOPED_TRACE(k.size);
    Bytes data = pattern(k.size);
    EXPECT_EQ(xxh3_64(data), k.hash);
    EXPECT_EQ(xxh3_64(data, 0), k.hash);
  }
}

TEST(Xxh3, StreamingMatchesOneShotForAnySplit) {
  for (uint64_t seed : {uint64_t{0}, uint64_t{0x5eed}, ~uint64_t{0}}) {
    for (const auto& k : kKnown) {
      Bytes data = pattern(k.size);
      const uint64_t whole = xxh3_64(data, seed);
      // Without this check a seed ignored by both the one-shot and the streaming code would go
      // unnoticed, since the two would still agree.
      if (seed != 0) {
        EXPECT_NE(whole, xxh3_64(data)) << "seed ignored at size " << k.size;
      }
      // XXH3 consumes 64-byte stripes: 1 and 63 leave partial stripes between calls, 64 fits
      // exactly and 1000 spans several with a remainder. For size 0 the loop does not run, which
      // tests a digest with no update.
      for (size_t chunk : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}}) {
        Xxh3 h(seed);
        for (size_t at = 0; at < data.size(); at += chunk)
          h.update(ByteSpan(data).subspan(at, std::min(chunk, data.size() - at)));
        EXPECT_EQ(h.digest(), whole) << "size " << k.size << " chunk " << chunk;
      }
    }
  }
}

TEST(Xxh3, DigestResetAndMove) {
  Bytes data = pattern(300);
  Xxh3 h(7);
  h.update(ByteSpan(data).first(100));
  EXPECT_EQ(h.digest(), xxh3_64(ByteSpan(data).first(100), 7));
  h.update(ByteSpan(data).subspan(100));  // digest does not end the stream
  EXPECT_EQ(h.digest(), xxh3_64(data, 7));
  Xxh3 moved = std::move(h);
  // Reset drops the input but keeps the seed, so the digest is that of empty input under seed 7.
  moved.reset();
  EXPECT_EQ(moved.digest(), xxh3_64({}, 7));
}

}  // namespace
}  // namespace xxh3_test
}  // namespace zev
