// Identity-proof messages (subprotocol 0x0A01) as a peer sends them.
#include "core/identity/identity_proof_codec.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = decode_identity_proof(ByteSpan(data, size));
  if (!m) {
    (void)m.error().message();
    return 0;
  }
  (void)identity_proof_nonce(*m);
  // A message that decoded encodes to a message that decodes the same.
  auto again = decode_identity_proof(encode_identity_proof(*m));
  if (!again || !(*again == *m)) __builtin_trap();
  return 0;
}
