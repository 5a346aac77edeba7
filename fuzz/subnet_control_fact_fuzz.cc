// The control-fact decoder on any bytes: it refuses or returns a fact that
// encodes back to exactly the bytes it read.
#include <cstdlib>
#include <cstring>

#include "core/subnet/subnet_control_fact.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fact = SubnetControlFact::decode(ByteSpan(data, size));
  if (!fact.ok()) return 0;
  const Bytes again = fact->encode();
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  if (fact->signing_message().size() + 64 > size + 34) std::abort();
  return 0;
}
