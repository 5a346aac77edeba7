// Compact codec records, decoded whole.
#include "fuzz/compact_record.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan in(data, size);
  auto r = compact_decode<fuzz::Record>(in);
  if (!r) {
    (void)r.error().debug();
    return 0;
  }
  // What decoded encodes to bytes that decode again.
  auto again = compact_decode<fuzz::Record>(compact_encode(*r));
  if (!again) __builtin_trap();
  return 0;
}
