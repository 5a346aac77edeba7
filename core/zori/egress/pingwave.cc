#include "core/zori/egress/pingwave.h"

#include <chrono>

#include "wire/endian.h"

namespace zev {

ProximityId proximity_id_of(NodeId node) {
  ProximityId id{};
  le::store64(id.data(), node);
  return id;
}

CapabilitySummary CapabilitySummary::unpack(uint64_t packed) {
  CapabilitySummary s;
  s.flag = ((packed >> 56) & 1) != 0;
  s.byte = static_cast<uint8_t>(packed >> 32);
  s.size_class = static_cast<uint16_t>(packed >> 40);
  s.word = static_cast<uint32_t>(packed);
  return s;
}

uint64_t CapabilitySummary::pack() const {
  return (uint64_t{flag} << 56) | (uint64_t{size_class} << 40) | (uint64_t{byte} << 32) | word;
}

uint16_t capability_size_class(uint64_t count) {
  if (count <= 1) return 0;
  if (count <= 4) return 1;
  uint16_t cls = 2;
  for (uint64_t bound = 8; count > bound && cls < 7; bound *= 2) ++cls;
  return cls;
}

NodeId Pingwave::origin_node() const { return le::load64(origin.data()); }

ByteArray<kPingwaveSize> Pingwave::encode() const {
  ByteArray<kPingwaveSize> out{};
  std::copy(origin.begin(), origin.end(), out.begin());
  le::store64(out.data() + 32, sequence);
  out[40] = forward_budget;
  out[41] = hop_count;
  le::store64(out.data() + 42, timestamp_us);
  le::store64(out.data() + 50, attribute_word);
  le::store32(out.data() + 58, version);
  out[62] = attribute_byte;
  out[63] = byte63;
  out[64] = summary.flag ? 1 : 0;
  out[65] = summary.byte;
  le::store16(out.data() + 66, summary.size_class);
  le::store32(out.data() + 68, summary.word);
  return out;
}

std::optional<Pingwave> Pingwave::decode(ByteSpan d) {
  if (d.size() != kPingwaveSize) return std::nullopt;
  Pingwave p;
  std::copy(d.begin(), d.begin() + 32, p.origin.begin());
  p.sequence = le::load64(d.data() + 32);
  p.forward_budget = d[40];
  p.hop_count = d[41];
  p.timestamp_us = le::load64(d.data() + 42);
  p.attribute_word = le::load64(d.data() + 50);
  p.version = le::load32(d.data() + 58);
  p.attribute_byte = d[62];
  p.byte63 = d[63];
  p.summary.flag = d[64] != 0;
  p.summary.byte = d[65];
  p.summary.size_class = le::load16(d.data() + 66);
  p.summary.word = le::load32(d.data() + 68);
  return p;
}

void PingwaveOrigin::set_capability_summary(std::optional<uint64_t> packed) {
  std::unique_lock lock(summary_mu_);
  summary_ = packed;
}

std::optional<uint64_t> PingwaveOrigin::capability_summary() const {
  std::shared_lock lock(summary_mu_);
  return summary_;
}

ByteArray<kPingwaveSize> PingwaveOrigin::build(WallTime now) {
  Pingwave p;
  p.sequence = sequence_.fetch_add(1, std::memory_order_relaxed);
  const std::optional<uint64_t> summary = capability_summary();
  built_.fetch_add(1, std::memory_order_relaxed);
  const int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  p.origin = settings_.identity;
  p.forward_budget = settings_.forward_budget;
  p.hop_count = 0;
  p.timestamp_us = us > 0 ? static_cast<uint64_t>(us) : 0;
  p.attribute_word = settings_.attribute_word;
  p.version = settings_.version;
  p.attribute_byte = settings_.attribute_byte;
  p.byte63 = 0;
  p.summary = CapabilitySummary::unpack(summary.value_or(0));
  return p.encode();
}

}  // namespace zev
