// One timer queue for every lease's refresh: the lease task sleeps until the
// earliest deadline instead of keeping a timer per lease. Plain data behind
// the lease scheduler lock; the instant and the soft-state ttl come from the
// caller, so the rules run on any clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "core/sensing/lease_registry.h"
#include "platform/clock.h"
#include "platform/duration.h"

namespace zev {

struct ScheduleEntry {
  std::optional<Instant> expiry;  // when the provider's row lapses unless refreshed
  uint64_t sequence = 0;
  uint64_t token = 0;  // the installation the schedule belongs to
  Instant deadline{};
  WideDuration refresh_interval;
};

enum class ScheduleMode : uint8_t { Regular, Retry };

struct LeaseCounters {
  std::atomic<uint64_t> refresh_renewed{0};
  std::atomic<uint64_t> refresh_evidence_unavailable{0};
  std::atomic<uint64_t> refresh_refused{0};
  std::atomic<uint64_t> refresh_refused_partitioned{0};
  std::atomic<uint64_t> refresh_gone{0};
  std::atomic<uint64_t> refresh_superseded{0};
  std::atomic<uint64_t> schedule_superseded{0};
  std::atomic<uint64_t> schedule_full{0};
};

class LeaseScheduler {
 public:
  static constexpr size_t kScheduleCapacity = 256;

  explicit LeaseScheduler(size_t capacity = kScheduleCapacity) : capacity_(capacity) {}

  // (Re)arms one lease's refresh. True when the new deadline is earlier than
  // any wake-up the task was waiting for, so the task must be woken.
  bool schedule(const LeaseKey& key, uint64_t token, WideDuration refresh_interval, ScheduleMode mode,
                std::optional<Instant> expiry, Instant now, WideDuration ttl, LeaseCounters& counters);
  std::optional<ScheduleEntry> remove(const LeaseKey& key);
  // Removes the key's entry when it carries `token`.
  bool remove_if_token(const LeaseKey& key, uint64_t token);
  // The key and entry of the first timer when it is due at `now`, taken out.
  std::optional<std::pair<LeaseKey, ScheduleEntry>> pop_due(Instant now);
  // The earliest deadline, if any.
  std::optional<Instant> next_wake() const;
  const ScheduleEntry* entry(const LeaseKey& key) const;
  size_t size() const { return schedule_.size(); }

  // Final: drops every timer; no schedule is armed afterwards.
  void close();
  bool closed() const { return closed_; }

 private:
  std::map<LeaseKey, ScheduleEntry> schedule_;
  std::map<std::pair<Instant, uint64_t>, LeaseKey> timers_;
  uint64_t next_sequence_ = 0;
  size_t capacity_;
  bool closed_ = false;
};

// Half of the refresh interval, or of the time left until the expiry when
// that is shorter; never below 1 ms.
WideDuration retry_delay(WideDuration refresh_interval, std::optional<Instant> expiry, Instant now);

}  // namespace zev
