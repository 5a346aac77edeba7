// The pingwave: an unsealed 72-byte datagram with which a node announces
// itself to its neighbours' proximity graphs; receivers pass it on with a
// higher hop count while its forward budget lasts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace zev {

inline constexpr size_t kPingwaveSize = 72;
inline constexpr size_t kProximityIdSize = 32;
using ProximityId = ByteArray<kProximityIdSize>;

// A NodeId as a proximity key: its 8 little-endian bytes, then 24 zeros.
ProximityId proximity_id_of(NodeId node);

// The capability summary carried in bytes 64-71. Packed form: bit 56 the
// flag, bits 40-55 the size class, bits 32-39 the byte, bits 0-31 the word.
struct CapabilitySummary {
  bool flag = false;
  uint8_t byte = 0;
  uint16_t size_class = 0;  // 0..7
  uint32_t word = 0;

  static CapabilitySummary unpack(uint64_t packed);
  uint64_t pack() const;
  bool operator==(const CapabilitySummary&) const = default;
};

// Size class of a count: 0 for 0-1, 1 for 2-4, 2 for 5-8, ... 7 above 128.
uint16_t capability_size_class(uint64_t count);

struct Pingwave {
  ProximityId origin{};  // bytes 0-7: the origin's NodeId
  uint64_t sequence = 0;
  uint8_t forward_budget = 0;
  uint8_t hop_count = 0;
  uint64_t timestamp_us = 0;  // wall clock at the origin
  uint64_t attribute_word = 0;
  uint32_t version = 0;
  uint8_t attribute_byte = 0;
  uint8_t byte63 = 0;
  CapabilitySummary summary;

  NodeId origin_node() const;
  ByteArray<kPingwaveSize> encode() const;
  // Any 72 bytes; the caller applies the acceptance rules.
  static std::optional<Pingwave> decode(ByteSpan datagram);
  bool operator==(const Pingwave&) const = default;
};

// What a node puts in its own pingwaves. Shared by the liveness pass and the
// on-demand waves; the counters are atomics so concurrent builds each take a
// distinct sequence number.
class PingwaveOrigin {
 public:
  struct Settings {
    ProximityId identity{};
    uint8_t forward_budget = 0;
    uint8_t attribute_byte = 0;
    uint64_t attribute_word = 0;
    uint32_t version = 0;
  };
  explicit PingwaveOrigin(Settings s) : settings_(s) {}

  const Settings& settings() const { return settings_; }
  // The capability summary of the node's current capability set; none means
  // zeros on the wire.
  void set_capability_summary(std::optional<uint64_t> packed);
  std::optional<uint64_t> capability_summary() const;

  uint64_t next_sequence() const { return sequence_.load(std::memory_order_relaxed); }
  uint64_t built() const { return built_.load(std::memory_order_relaxed); }

  // Takes the next sequence number and stamps the wall clock.
  ByteArray<kPingwaveSize> build(WallTime now);

 private:
  Settings settings_;
  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint64_t> built_{0};
  mutable std::shared_mutex summary_mu_;
  std::optional<uint64_t> summary_;
};

}  // namespace zev
