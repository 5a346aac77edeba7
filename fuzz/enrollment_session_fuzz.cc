// The two records of an enrollment session that arrive from the other end:
// the request a responder decrypts (first byte 0) and the response a device
// decrypts (first byte 1). What decodes must encode back to the same bytes.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "sdk/enrollment/session.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan input(data + 1, size - 1);
  if (data[0] == 0) {
    auto request = EnrollmentRequest::decode(input);
    if (!request) return 0;
    const Bytes again = EnrollmentRequest::encode(request->invite, request->intent,
                                                  request->signature);
    if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) __builtin_trap();
  } else if (data[0] == 1) {
    auto response = EnrollmentResponse::decode(input);
    if (!response.ok()) return 0;
    const Bytes again = response->encode();
    if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) __builtin_trap();
  }
  return 0;
}
