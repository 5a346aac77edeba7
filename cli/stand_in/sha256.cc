/*
 * Computes the digest with OpenSSL's one-shot EVP call and treats a failure or an unexpected
 * length as a bug.
 */
#include "cli/stand_in/sha256.h"

#include <openssl/evp.h>

#include "platform/panic.h"

namespace zev::stand_in {

ByteArray<32> sha256(ByteSpan data) {
  ByteArray<32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    bug("SHA-256 digest failed");
  }
  return out;
}

}  // namespace zev::stand_in
