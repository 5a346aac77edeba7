// The registration frame decoder on any bytes: a frame it accepts encodes
// to bytes it accepts again as the same frame.
#include <cstdlib>

#include "core/sensing/sensing_frame.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = SensingFrame::decode(ByteSpan(data, size));
  if (!r.ok()) return 0;
  // Varints and nanosecond carries have several spellings; the value does not.
  auto bytes = r->encode();
  if (!bytes.ok()) return 0;  // a carried second can lengthen a payload at the bound
  auto again = SensingFrame::decode(*bytes);
  if (!again.ok() || !(*again == *r)) std::abort();
  return 0;
}
