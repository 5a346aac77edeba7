// The descriptor of a scoped announcement: a capability set in its compact
// or JSON form, read by decode_bounded.
#include "core/capabilities/capability_set.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto set = CapabilitySet::decode_bounded(ByteSpan(data, size));
  if (!set) return 0;
  if (!set->validate_limits().ok()) __builtin_trap();
  auto compact = CapabilitySet::decode_bounded(set->encode_compact());
  if (!compact || !(*compact == *set)) __builtin_trap();
  const std::string json = set->to_json();
  auto from_json = CapabilitySet::decode_bounded(as_bytes(json));
  if (!from_json || from_json->to_json() != json) __builtin_trap();
  return 0;
}
