// The attestation decoder on any bytes: an attestation it accepts encodes to
// bytes it accepts again as the same attestation, and its signing transcript
// has the fixed length around the capability.
#include <cstdlib>

#include "core/sensing/attestation.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = SensingAttestation::decode(ByteSpan(data, size));
  if (!r.ok()) return 0;
  // Varints and nanosecond carries have several spellings; the value does not.
  auto bytes = r->encode();
  if (!bytes.ok()) return 0;  // a carried second can lengthen a payload at the bound
  auto again = SensingAttestation::decode(*bytes);
  if (!again.ok() || !(*again == *r)) std::abort();
  if (r->signing_transcript().size() != 141 + r->capability.size()) std::abort();
  return 0;
}
