#include "core/zori/egress/control_batch.h"

#include <gtest/gtest.h>

#include <vector>

namespace zev {
namespace {

std::vector<std::pair<size_t, size_t>> split_sizes(const std::vector<size_t>& sizes) {
  std::vector<Bytes> storage;
  for (size_t s : sizes) storage.emplace_back(s);
  std::vector<ByteSpan> events(storage.begin(), storage.end());
  return split_control_packets(events);
}

TEST(ControlBatch, PacksUpToThePayloadCapacity) {
  using P = std::vector<std::pair<size_t, size_t>>;
  // 290 NACK frames: 289 x 28 = 8092 bytes in the first packet, 28 in the second.
  EXPECT_EQ(split_sizes(std::vector<size_t>(290, 24)), (P{{0, 289}, {289, 290}}));
  // 300 window grants: 289 and 11.
  EXPECT_EQ(split_sizes(std::vector<size_t>(300, 24)), (P{{0, 289}, {289, 300}}));
  // Exactly 8108 bytes fit one packet; one more byte does not.
  EXPECT_EQ(split_sizes({4050, 4050}), (P{{0, 2}}));
  EXPECT_EQ(split_sizes({4050, 4051}), (P{{0, 1}, {1, 2}}));
  // An oversized frame still travels, alone.
  EXPECT_EQ(split_sizes({10, 9000, 10}), (P{{0, 1}, {1, 2}, {2, 3}}));
  // 2027 empty events fill a packet exactly; the 2028th opens the next.
  EXPECT_EQ(split_sizes(std::vector<size_t>(2028, 0)), (P{{0, 2027}, {2027, 2028}}));
  EXPECT_TRUE(split_sizes({}).empty());
}

}  // namespace
}  // namespace zev
