/*
 * Hashes fixed inputs with sha256 and compares the hex text with published digests.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hex.h"

namespace zev {
namespace {

// FIPS 180-2 examples plus the empty string.
TEST(Sha256, KnownAnswers) {
  // Lengths matter for padding in 64-byte blocks: 56 bytes leave no room for the length field, and
  // 1,000,000 bytes fill exactly 15,625 blocks, so padding needs another.
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_encode(sha256(as_bytes(c.input))), c.digest);
}

}  // namespace
}  // namespace zev
