// The blob reference decoder on any bytes: a frame it accepts encodes to one
// it accepts again as the same reference (trailing body bytes dropped), and
// a hostile body costs no more than the body limits allow.
#include <cstdlib>

#include "core/redaduduv/blob_ref.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = BlobRef::decode_frame(ByteSpan(data, size));
  if (!r.ok() || !r->has_value()) return 0;
  const BlobRef& ref = **r;
  if (const auto* m = ref.get<ManifestBlobRef>()) {
    if (m->chunks.size() > kMaxChunks) std::abort();
  }
  auto again = BlobRef::decode_frame(ref.encode());
  if (!again.ok() || !again->has_value() || !(**again == ref)) std::abort();
  return 0;
}
