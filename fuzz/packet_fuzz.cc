// Packet header and events as they arrive, before any key is involved.
#include "core/zori/inbound/inbound_packet.h"
#include "fuzz/fuzz_support.h"
#include "wire/packet.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan datagram(data, size);
  const auto source = PeerAddr::udp(SocketAddr::v4_loopback(9000));
  auto inbound = parse_inbound_packet(SharedBytes::copy_of(datagram), 0, source, true);
  if (!inbound) return 0;
  // The events of a payload as if it had opened: the walk must stay inside it.
  const auto& h = inbound->header;
  const ByteSpan payload = inbound->payload.span();
  const ByteSpan body = payload.first(std::min<size_t>(payload.size(), h.payload_len));
  EventReader events(body, h.event_count);
  while (auto e = events.next()) {
    if (e->data() < body.data() || e->data() + e->size() > body.data() + body.size()) __builtin_trap();
  }
  return 0;
}
