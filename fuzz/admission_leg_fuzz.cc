// The 0x0A02 event decoder on any bytes: it refuses or returns a leg that
// encodes back to exactly the event.
#include <cstdlib>
#include <cstring>

#include "core/subnet/admission_leg.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto leg = SubnetAdmissionLeg::decode(ByteSpan(data, size));
  if (!leg) return 0;
  const Bytes again = leg->encode();
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
