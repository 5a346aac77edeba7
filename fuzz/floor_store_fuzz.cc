// The floor store's snapshot decoder on any bytes: it refuses, or gives
// records that encode back to exactly the input.
#include <cstdlib>
#include <cstring>

#include "core/subnet/floor_store.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan in(data, size);
  auto records = decode_floor_store(in);
  if (!records.ok()) return 0;
  const Bytes again = encode_floor_store(*records);
  if (again.size() != in.size() || std::memcmp(again.data(), in.data(), in.size()) != 0) {
    std::abort();
  }
  return 0;
}
