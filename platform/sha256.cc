/*
 * Hashes a byte span with libsodium in one call, after ensure_sodium() has run.
 */
#include "platform/sha256.h"

#include <sodium.h>

#include "platform/crypto_init.h"

namespace zev {

ByteArray<32> sha256(ByteSpan data) {
  ensure_sodium();
  ByteArray<32> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

}  // namespace zev
