// Building this node's own pingwave: the unsealed 72-byte datagram with
// which a node announces itself to its neighbours' proximity graphs.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>

#include "core/zori/proximity_graph.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace zev {

// The capability summary of a pingwave. Packed form (as the capability set
// computes it): bit 56 the flag, bits 40-55 the size class, bits 32-39 the
// byte, bits 0-31 the word. On the wire (bytes 64-71): the flag as 0 or 1,
// the byte, the size class (u16) and the word (u32), little-endian.
struct CapabilitySummary {
  bool flag = false;
  uint8_t byte = 0;
  uint16_t size_class = 0;  // 0..7
  uint32_t word = 0;

  static CapabilitySummary unpack(uint64_t packed);
  uint64_t pack() const;
  ByteArray<8> wire() const;
  static CapabilitySummary from_wire(const ByteArray<8>& b);
  bool operator==(const CapabilitySummary&) const = default;
};

// Size class of a count: 0 for 0-1, 1 for 2-4, 2 for 5-8, ... 7 above 128.
uint16_t capability_size_class(uint64_t count);

// The summary of the node's current capability set, written by the
// capability announce and read by every pingwave build. Empty until the node
// has a capability set: pingwaves then carry zeros.
class CapabilitySummaryCell {
 public:
  void set(std::optional<uint64_t> packed);
  std::optional<uint64_t> get() const;

 private:
  mutable std::shared_mutex mu_;
  std::optional<uint64_t> packed_;
};

// This node's next pingwave: the graph's sequence counter (taken and
// advanced), its own identity and attributes, hop count 0, the wall clock in
// microseconds (0 before the epoch) and the capability summary.
ByteArray<Pingwave::kSize> build_pingwave(ProximityGraph& graph,
                                          const CapabilitySummaryCell* capabilities,
                                          WallTime now);

}  // namespace zev
