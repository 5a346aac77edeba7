// Per-key expectation of a provider's next attestation: when it is due,
// whether the stream is live, and whether it broke, reduced to a three-valued
// view that callers pass on to the holders. Plain data, always used under the
// lock of the structure that owns the tracker.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "core/sensing/attestation.h"
#include "core/sensing/sensing_values.h"
#include "platform/clock.h"
#include "platform/duration.h"

namespace zev {

enum class ContinuityState : uint8_t { Pending = 0, Live = 1, Broken = 2 };

struct SensingContinuity {
  // reset_reason values.
  static constexpr uint8_t kLiveReset = 0xFF;
  static constexpr uint8_t kNewIncarnation = 1;
  static constexpr uint8_t kNewGeneration = 2;

  Instant deadline{};
  WideDuration interval;
  uint32_t multiplier = 1;
  ContinuityState state = ContinuityState::Pending;
  std::optional<WideDuration> last_floor;  // present once an attestation was recorded
  Instant last_seen{};
  std::optional<WideDuration> last_cadence;
  uint64_t last_incarnation = 0;
  uint64_t last_generation = 0;
  uint64_t last_seq = 0;
  uint8_t last_status = 0;
  ContinuityState last_state = ContinuityState::Pending;
  uint8_t reset_reason = 0;

  // Pending, due one window after `now`.
  static SensingContinuity created(WideDuration interval, uint32_t multiplier, Instant now);

  bool has_attestation() const { return last_floor.has_value(); }
  // 2 before any attestation; Pending shows 1 only for a status-1 sample;
  // Live shows the status; Broken shows 2. Only a live record can show 0.
  uint8_t view() const;
  // How long after an arrival the next one may take; saturating.
  WideDuration window() const;

  // `live` marks an attestation that arrived on the live stream (or a
  // provider's own emission). Returns the state afterwards.
  ContinuityState observe(Instant now, const SensingAttestation& a, bool live);
  // Keeps the time already waited: the deadline moves by the change of the
  // window. Broken records only take the new interval.
  void set_interval(WideDuration next);
  // A record past its deadline becomes Broken (and so does the state noted
  // with its attestation). True when it expired now.
  bool expire(Instant now);
};

class ContinuityTracker {
 public:
  const SensingContinuity* get(const SensingKey& key) const;
  SensingContinuity* get_mut(const SensingKey& key);
  // The record, created when absent; an existing one is returned unchanged.
  SensingContinuity& entry(const SensingKey& key, WideDuration interval, uint32_t multiplier, Instant now);
  // Creates the record, or re-tunes an existing one to `interval`.
  void ensure(const SensingKey& key, WideDuration interval, uint32_t multiplier, Instant now);
  // Re-tunes an existing record when an interval is given.
  void recadence(const SensingKey& key, const std::optional<WideDuration>& interval);
  std::optional<SensingContinuity> remove(const SensingKey& key);
  // Follows the key's live local cadence (read by the caller from the sensing
  // table): none removes the record, a value re-tunes an existing one; never
  // creates. True when a record was removed, so the caller signals a change.
  bool align(const SensingKey& key, const std::optional<WideDuration>& local_cadence);
  // Observes an attestation into the key's record; true when the holders
  // must be told (the view, the cadence or the generation changed).
  bool record(const SensingKey& key, const SensingAttestation& a, bool live, WideDuration interval,
              uint32_t multiplier, Instant now);

  // Expires every record; true when any record's view changed.
  bool expire_all(Instant now);

  size_t size() const { return records_.size(); }
  std::map<SensingKey, SensingContinuity>& records() { return records_; }
  const std::map<SensingKey, SensingContinuity>& records() const { return records_; }

 private:
  std::map<SensingKey, SensingContinuity> records_;
};

}  // namespace zev
