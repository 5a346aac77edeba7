/*
 * Appends one 100,000-byte chunk forty times, 4,000,000 bytes in all, and compares them only after
 * the last append, so bytes lost or moved at an earlier growth step still show up.
 */
#include "core/hulvo/live_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zev {
namespace {

TEST(LiveBuffer, GrowsAcrossTheMappedSizesKeepingItsBytes) {
  LiveBuffer buf;
  std::vector<uint8_t> chunk(100'000);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
  for (int round = 0; round < 40; ++round) buf.append(ByteSpan(chunk.data(), chunk.size()));
  ASSERT_EQ(buf.size(), 40 * chunk.size());
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(std::memcmp(buf.data() + round * chunk.size(), chunk.data(), chunk.size()), 0) << round;
  }
}

}  // namespace
}  // namespace zev
