/*
 * Pins the numeric value and the exact message of the listed blob error kinds. The rows stand in
 * kind order, and the loop compares each row's position with its kind's value, so a new or moved
 * kind needs its row in the same place.
 */
#include "core/redaduduv/blob_error.h"

#include <gtest/gtest.h>

#include "blob_test_support.h"
#include "platform/hex.h"

namespace zev {
namespace {

TEST(BlobError, EveryKindInOrderWithItsText) {
  const ByteArray<32> a = testing::filled_hash(0xAB);
  // All zeros, so the mismatch text must print 64 zero digits without dropping any.
  const ByteArray<32> z{};
  const ByteArray<32> abc = testing::digest_of_hex(testing::kB3Abc);
  struct Case {
    BlobError e;
    std::string text;
  };
  const Case cases[] = {
      {BlobError::hash_mismatch(abc, z),
       "blob hash mismatch (expected " + std::string(testing::kB3Abc) + ", got " + std::string(64, '0') + ")"},
      {BlobError::scheme_not_supported("s3"), "blob scheme not supported: s3"},
      {BlobError::not_found("x"), "blob not found: x"},
      {BlobError::backend("y"), "blob backend error: y"},
      {BlobError::cancelled(), "blob fetch cancelled"},
      {BlobError::version_not_supported(9), "blob ref version 9 not supported"},
      {BlobError::decode("d"), "blob ref decode failed: d"},
      {BlobError::adapter_not_configured(),
       "blob adapter not configured: channel's HulvoFileConfig has no blob_adapter_id"},
      {BlobError::adapter_not_registered("rs"), "blob adapter \"rs\" not registered"},
      {BlobError::unauthorized("u"), "blob op unauthorized: u"},
      {BlobError::chunk_too_short(a, 4, 10, 3),
       "blob chunk " + hex_encode(a) + " too short: requested bytes [4, 10); backend returned 3 bytes"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    // The counter advances here, after the trace above has recorded the row's own number.
    EXPECT_EQ(static_cast<int>(c.e.kind()), i++);
    EXPECT_EQ(c.e.message(), c.text);
  }
  // Encoding the parsed digest must give back the hex text it came from.
  EXPECT_EQ(hash_hex(abc), testing::kB3Abc);
}

}  // namespace
}  // namespace zev
