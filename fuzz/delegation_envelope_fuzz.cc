// The per-call envelope of a delegated tool call ("zez-delegation-sig"):
// exactly 80 bytes decode, and decode back to the same bytes; nothing else
// decodes.
#include <algorithm>

#include "core/identity/delegation_gate.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan in(data, size);
  const auto envelope = DelegationEnvelope::decode(in);
  if (size != kDelegationEnvelopeSize) {
    if (envelope) __builtin_trap();
    return 0;
  }
  if (!envelope) __builtin_trap();
  const Bytes again = envelope->encode();
  if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) __builtin_trap();
  if (DelegationEnvelope::decode(again) != envelope) __builtin_trap();
  return 0;
}
