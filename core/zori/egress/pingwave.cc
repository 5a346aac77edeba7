/*
 * Builds the node's own pingwave and converts its capability summary between the packed integer
 * and the wire bytes. The summary is read from a shared cell under a reader lock, and the sequence
 * comes from an atomic counter in the graph, so each build takes a number of its own.
 */
#include "core/zori/egress/pingwave.h"

#include <chrono>
#include <mutex>

#include "platform/le_codec.h"

namespace zev {

CapabilitySummary CapabilitySummary::unpack(uint64_t packed) {
  CapabilitySummary s;
  // For example, 0x0100030500000007 gives flag true, size class 3, byte 5 and word 7. The
  // narrowing casts cut off the higher fields, and bits 57 to 63 are ignored.
  s.flag = ((packed >> 56) & 1) != 0;
  s.byte = static_cast<uint8_t>(packed >> 32);
  s.size_class = static_cast<uint16_t>(packed >> 40);
  s.word = static_cast<uint32_t>(packed);
  return s;
}

uint64_t CapabilitySummary::pack() const {
  return (uint64_t{flag} << 56) | (uint64_t{size_class} << 40) | (uint64_t{byte} << 32) | word;
}

ByteArray<8> CapabilitySummary::wire() const {
  ByteArray<8> b{};
  b[0] = flag ? 1 : 0;
  b[1] = byte;
  le::store16(b.data() + 2, size_class);
  le::store32(b.data() + 4, word);
  return b;
}

CapabilitySummary CapabilitySummary::from_wire(const ByteArray<8>& b) {
  return CapabilitySummary{b[0] != 0, b[1], le::load16(b.data() + 2), le::load32(b.data() + 4)};
}

uint16_t capability_size_class(uint64_t count) {
  if (count <= 1) return 0;
  if (count <= 4) return 1;
  uint16_t cls = 2;
  // A count of 9 exceeds 8 but not 16, so it ends in class 3. Stopping at class 7 also keeps
  // `bound` from overflowing on huge counts.
  for (uint64_t bound = 8; count > bound && cls < 7; bound *= 2) ++cls;
  return cls;
}

void CapabilitySummaryCell::set(std::optional<uint64_t> packed) {
  std::unique_lock lock(mu_);
  packed_ = packed;
}

std::optional<uint64_t> CapabilitySummaryCell::get() const {
  std::shared_lock lock(mu_);
  return packed_;
}

ByteArray<Pingwave::kSize> build_pingwave(ProximityGraph& graph,
                                          const CapabilitySummaryCell* capabilities,
                                          WallTime now) {
  const ProximitySettings& s = graph.settings();
  Pingwave p;
  p.sequence = graph.pingwave_sequence.fetch_add(1, std::memory_order_relaxed);
  const std::optional<uint64_t> summary = capabilities ? capabilities->get() : std::nullopt;
  graph.pingwaves_built.fetch_add(1, std::memory_order_relaxed);
  const int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  p.origin = s.own_identity;
  p.forward_budget = s.forward_budget;
  p.hop_count = 0;
  // A negative time would wrap to a huge unsigned value, hence the clamp to 0.
  p.timestamp_us = us > 0 ? static_cast<uint64_t>(us) : 0;
  p.attribute_word = s.attribute_word;
  p.version = s.version;
  p.attribute_byte = s.attribute_byte;
  p.byte63 = 0;
  p.capability_summary = CapabilitySummary::unpack(summary.value_or(0)).wire();
  return p.encode();
}

}  // namespace zev
