// A provider's live streams, one per interest it samples for others, keyed
// by interest digest. Admission checks the floor and a bound on live streams;
// retired slots keep their stamps so that seq values continue and a late
// retirement cannot end a newer stream. Plain data behind the node's
// origin-stream-table lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sensing/attestation.h"
#include "core/sensing/sensing_values.h"
#include "platform/clock.h"
#include "platform/duration.h"

namespace zev {

struct OriginStreamSlot {
  bool live = false;
  // Meaningful while live.
  std::string capability;
  Digest256 interest_digest;
  std::shared_ptr<const SensingInterest> interest;
  ByteArray<32> root{};
  WideDuration interval;
  Instant deadline{};
  std::optional<Instant> last_emitted;
  // Stamps, kept after retirement.
  uint64_t armed_tick = 0;
  uint64_t last_tick = 0;
  uint64_t emitted = 0;  // the next attestation's seq
};

// One due stream of a delivery pass, copied out of the table so that the
// pass samples, signs and sends without the table's lock.
struct StreamEmission {
  std::string capability;
  Digest256 interest_digest;
  WideDuration interval;
  std::shared_ptr<const SensingInterest> interest;
  ByteArray<32> root{};
  NodeId origin = 0;
  uint64_t incarnation = 0;
  uint64_t seq = 0;
  uint64_t tick = 0;  // the pass's stamp
};

struct StreamAdmission {
  enum class Kind : uint8_t { Admitted, AtCapacity, BelowFloor };
  Kind kind = Kind::Admitted;
  WideDuration floor;  // BelowFloor

  friend bool operator==(const StreamAdmission&, const StreamAdmission&) = default;
};

class OriginStreamTable {
 public:
  static constexpr uint64_t kMaxLiveStreams = 1024;
  static constexpr size_t kPruneAbove = 8192;
  static constexpr size_t kPruneTo = 6144;

  OriginStreamTable(NodeId origin, uint64_t incarnation, WideDuration floor)
      : origin_(origin), incarnation_(incarnation), floor_(floor) {}

  // Emits at the larger of half the interval and the floor. A live stream is
  // always re-admitted, whatever the live count.
  StreamAdmission admit(const SensingInterest& interest, WideDuration interval, Instant now);
  // Retires the stream unless it was admitted again after `stamp`.
  void retire(const Digest256& interest_digest, uint64_t stamp);
  // An unsigned refusal beat (status 2, kind 5) carrying `floor`.
  SensingAttestation refusal_beat(const SensingInterest& interest, WideDuration floor, uint64_t generation);
  // A stamp for one pass of the delivery task.
  uint64_t next_tick() { return ++tick_; }
  // The earliest deadline among live streams.
  std::optional<Instant> earliest_deadline() const;
  // One pass: a new tick, then every live stream due at now takes the next
  // seq and is next due one interval after now (365 days when that cannot
  // be represented, else now), however late the pass ran.
  std::vector<StreamEmission> collect_due(Instant now);

  const OriginStreamSlot* slot(const Digest256& interest_digest) const;
  OriginStreamSlot* slot_mut(const Digest256& interest_digest);
  std::map<Digest256, OriginStreamSlot>& streams() { return streams_; }
  const std::map<Digest256, OriginStreamSlot>& streams() const { return streams_; }
  NodeId origin() const { return origin_; }
  uint64_t incarnation() const { return incarnation_; }
  WideDuration floor() const { return floor_; }
  uint64_t live_count() const { return live_count_; }
  uint64_t tick() const { return tick_; }

 private:
  OriginStreamSlot& slot_for(const Digest256& interest_digest);
  // Drops the oldest retired slots once the table outgrows its bound.
  void prune();

  std::map<Digest256, OriginStreamSlot> streams_;
  NodeId origin_;
  uint64_t incarnation_;
  uint64_t live_count_ = 0;
  uint64_t tick_ = 0;
  WideDuration floor_;
};

// Half of a duration: seconds and nanoseconds halve apart, an odd second
// giving 500,000,000 ns; the nanoseconds truncate.
WideDuration half_duration(WideDuration d);

}  // namespace zev
