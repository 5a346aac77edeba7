// What neighbours send to keep routes: route withdrawals (0x0C01) and
// pingwaves (72 bytes, unsealed), several per input so the dedup table and
// the proximity graph see a sequence.
#include <algorithm>

#include "core/zori/egress/route_withdraw.h"
#include "core/zori/proximity_graph.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

// Runs the input as a list of operations, each an op byte, a sender byte and a body, against one
// graph and one dedup table that live for the whole input. Bit 0 of op picks withdrawal or
// pingwave, and the graph's small caps let a short input reach them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  ProximitySettings settings;
  settings.own_identity.fill(0xEE);
  settings.max_nodes = 64;
  settings.max_edges = 128;
  settings.max_seen = 128;
  ProximityGraph graph(settings);
  RouteWithdrawSeen seen;
  Instant now{};
  uint64_t now_us = 1'700'000'000'000'000ull;
  while (in.left() > 0) {
    const uint8_t op = in.u8();
    const uint8_t from = in.u8();
    // The two clocks advance by different amounts: op 0xFF moves now by 63 ms but now_us by 255
    // ms.
    now += std::chrono::milliseconds(op >> 2);
    now_us += uint64_t{op} * 1000;
    if (op & 1) {
      // Bit 1 asks for one byte too many, so a decoder that accepts a wrong length traps below.
      const ByteSpan event = in.take(kRouteWithdrawalSize + ((op >> 1) & 1));
      if (auto w = RouteWithdrawal::decode(event)) {
        if (event.size() != kRouteWithdrawalSize) __builtin_trap();
        (void)seen.observe(from, w->destination, w->sequence);
      }
    } else {
      const ByteSpan wave = in.take(Pingwave::kSize);
      // A short tail ends the run, so decode and the comparison see only full-size waves.
      if (wave.size() != Pingwave::kSize) break;
      const Pingwave p = Pingwave::decode(wave);
      const auto back = p.encode();
      if (!std::equal(wave.begin(), wave.end(), back.begin())) __builtin_trap();
      ProximityId sender{};
      sender[0] = from;
      const auto source = PeerAddr::udp(SocketAddr::v4({10, 0, 0, from}, 7000));
      (void)graph.ingest(p, sender, source, now, now_us);
      if (op & 2) (void)graph.sweep(now);
    }
  }
  return 0;
}
