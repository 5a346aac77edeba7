// The 0x0E00 decoder on any bytes: it refuses or returns a message that
// encodes back to the bytes it read (trailing bytes aside), and a response
// never holds more entry bytes than the event; short events and unknown
// kinds are always refused.
#include <cstdlib>
#include <cstring>

#include "core/hulvo/replication_message.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan event(data, size);
  auto m = decode_replication_message(event, 7);
  // Events of 0-2 bytes and kinds past the last one are never messages.
  if (m.ok() && (size < 3 || data[2] < 0x20 || data[2] > 0x24)) std::abort();
  if (!m.ok()) return 0;
  if (m->from != 7) std::abort();
  const Bytes again = encode_replication_message(m->channel, m->body);
  if (again.size() > size) {
    // Only a request read without its class byte grows by that byte.
    if (m->kind() != ReplicationKind::SyncRequest || again.size() != 56 || size != 55) std::abort();
  }
  const size_t common = std::min(again.size(), size);
  // A request's class byte and a heartbeat are the only fields read leniently.
  const size_t exact = m->kind() == ReplicationKind::SyncRequest ? std::min<size_t>(common, 55) : common;
  if (std::memcmp(again.data(), data, exact) != 0) std::abort();
  if (const auto* r = std::get_if<SyncResponse>(&m->body)) {
    uint64_t bytes = 0;
    for (const auto& e : r->entries) bytes += 12 + e.payload.size();
    if (bytes + 63 > size) std::abort();
  }
  return 0;
}
