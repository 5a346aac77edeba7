// The capability announcement a peer sends on 0x0C00 as JSON.
#include "core/capabilities/capability_announcement.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto a = CapabilityAnnouncement::from_json_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!a.ok()) {
    (void)a.error().message();
    return 0;
  }
  // What was read writes back canonically and reads again to the same bytes.
  const std::string json = a->to_json_bytes();
  auto again = CapabilityAnnouncement::from_json_bytes(json);
  if (!again.ok() || again->to_json_bytes() != json) __builtin_trap();
  if (again->signed_payload() != a->signed_payload()) __builtin_trap();
  (void)a->verify();
  return 0;
}
