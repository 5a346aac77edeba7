// The 0x0A04 session-end event from a peer: a u16 event count, then the
// opened payload.
#include <algorithm>

#include "core/zori/egress/peer_failure.h"
#include "fuzz/fuzz_support.h"
#include "platform/le_codec.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint16_t event_count = in.u16();
  const ByteSpan payload = in.rest();
  const std::optional<SessionId> ended = decode_session_end(payload, event_count);
  if (!ended) return 0;
  // Only what a closing node writes is taken: one event of 8 bytes at the
  // front of the payload.
  const auto event = encode_session_end_event(*ended);
  if (event_count != 1 || payload.size() < 4 + event.size() || le::load32(payload.data()) != event.size() ||
      !std::equal(event.begin(), event.end(), payload.begin() + 4)) {
    __builtin_trap();
  }
  return 0;
}
