// The routing header in front of a routed datagram.
#include "fuzz/fuzz_support.h"
#include "wire/routing_header.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan bytes(data, size);
  (void)is_routed_datagram(bytes);
  auto header = RoutingHeader::read(bytes);
  if (!header) return 0;
  // What was read writes back and reads again as the same header.
  const auto again = RoutingHeader::read(header->encode());
  if (!again || !(*again == *header)) __builtin_trap();
  header->forward();
  return 0;
}
