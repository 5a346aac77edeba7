/*
 * Checks that an index entry keeps the size and first stamp given by a hash's first record, while
 * a repeat moves the last stamp alone.
 */
#include "core/redaduduv/blob_index.h"

#include <gtest/gtest.h>

#include "blob_test_support.h"

namespace zev {
namespace {

TEST(BlobIndex, FirstRecordCreatesLaterOnesTouch) {
  BlobIndex index;
  const ByteArray<32> a = testing::filled_hash(1);
  const ByteArray<32> b = testing::filled_hash(2);
  EXPECT_FALSE(index.get(a).has_value());
  index.record(a, 10, 1'000);
  index.record(a, 99, 2'000);  // the size stays that of the first record
  // A size of zero still makes an entry, with both stamps 3'000.
  index.record(b, 0, 3'000);
  const BlobIndexEntry want_a{10, 1'000, 2'000, 0, 0};
  const BlobIndexEntry want_b{0, 3'000, 3'000, 0, 0};
  EXPECT_EQ(index.get(a), want_a);
  EXPECT_EQ(index.get(b), want_b);
  EXPECT_EQ(index.size(), 2u);
}

}  // namespace
}  // namespace zev
