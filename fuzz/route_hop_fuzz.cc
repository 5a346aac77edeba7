// Route-hop envelopes on one session with fixed keys: several envelopes per
// input, so the replay window sees a sequence of counters. In re-seal mode
// the harness writes the right tag over each envelope first.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "platform/le_codec.h"
#include "wire/route_hop.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const auto mode = fuzz::seal_mode(in.u8());
  RouteHopState state(fuzz::fixed_secret(0x43), fuzz::route_hop_key(), fuzz::kSessionId);
  while (in.left() > 0) {
    const ByteSpan part = in.part();
    Bytes e(part.begin(), part.end());
    if (mode == fuzz::Seal::Reseal && e.size() >= kRouteHopOverhead) {
      const auto t = RouteHopEnvelope::tag(
          state.rx_key(), le::load64(e.data() + 2), le::load64(e.data() + 10),
          ByteSpan(e).subspan(18, kRoutingHeaderSize),
          ByteSpan(e).subspan(kRouteHopPrefixSize, e.size() - kRouteHopOverhead));
      std::memcpy(e.data() + e.size() - kRouteHopTagSize, t.data(), t.size());
    }
    auto v = RouteHopEnvelope::verify(state, e);
    if (v && (v->inner.data() < e.data() || v->inner.data() + v->inner.size() > e.data() + e.size())) {
      __builtin_trap();
    }
  }
  return 0;
}
