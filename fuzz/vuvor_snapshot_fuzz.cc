// A VuvOr snapshot file from outside: decoded, validated, and re-encoded;
// what decodes must encode back to bytes that decode to the same snapshot.
#include "core/vuvor/db.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = decode_vuvor_snapshot(ByteSpan(data, size));
  if (!s.ok()) return 0;
  (void)s->validate();
  auto bytes = encode_vuvor_snapshot(*s);
  if (!bytes.ok()) std::abort();
  auto again = decode_vuvor_snapshot(*bytes);
  if (!again.ok() || !(*again == *s)) std::abort();
  return 0;
}
