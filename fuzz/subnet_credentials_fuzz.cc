// The credential-set decoder on any bytes: it refuses or returns a set that
// encodes back to exactly the bytes it read.
#include <cstdlib>
#include <cstring>

#include "core/subnet/subnet_credentials.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto set = SubnetCredentialSet::decode(ByteSpan(data, size));
  if (!set.ok()) return 0;
  const Bytes again = set->encode();
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
