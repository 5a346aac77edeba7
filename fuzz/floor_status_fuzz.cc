// The floor-status decoders on any bytes: the first byte picks the signed
// request or the attestation; each refuses or gives back exactly what it read.
#include <cstdlib>
#include <cstring>

#include "core/subnet/floor_status.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  if (data[0] & 1) {
    auto a = FloorStatusAttestation::decode(in);
    if (!a.ok()) return 0;
    auto again = a->encode();
    if (again.size() != in.size() || std::memcmp(again.data(), in.data(), in.size()) != 0) {
      std::abort();
    }
    return 0;
  }
  auto r = FloorStatusRequest::decode_signed(in);
  if (!r.ok()) return 0;
  const Bytes again = r->encode_signed();
  if (again.size() != in.size() || std::memcmp(again.data(), in.data(), in.size()) != 0) {
    std::abort();
  }
  (void)check_floor_status_fact(*r);
  return 0;
}
