// One timer queue for every lease's refresh: the lease task sleeps until the
// earliest deadline instead of keeping a timer per lease. Plain data behind
// the lease scheduler lock; the instant and the soft-state ttl come from the
// caller, so the rules run on any clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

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

// A refused release of an org-derived lease, kept for a retry.
struct RetainedRelease {
  LeaseKey key;
  uint64_t holder = 0;
  uint64_t token = 0;  // the installation it was refused under
  NodeId provider = 0;
};

struct LeaseCounters {
  std::atomic<uint64_t> refresh_renewed{0};
  std::atomic<uint64_t> refresh_evidence_unavailable{0};
  std::atomic<uint64_t> refresh_refused{0};
  std::atomic<uint64_t> refresh_refused_partitioned{0};
  std::atomic<uint64_t> refresh_gone{0};
  std::atomic<uint64_t> refresh_superseded{0};
  std::atomic<uint64_t> schedule_superseded{0};
  std::atomic<uint64_t> schedule_full{0};
  std::atomic<uint64_t> retained_recovered{0};
  std::atomic<uint64_t> org_demand_released{0};
  std::atomic<uint64_t> org_demand_retained{0};
  std::atomic<uint64_t> retained_attempts{0};
  std::atomic<uint64_t> retained_discarded{0};
  std::atomic<uint64_t> retained_dropped_closed{0};
  std::atomic<uint64_t> retention_over_ceiling{0};
};

class LeaseScheduler {
 public:
  static constexpr size_t kScheduleCapacity = 256;
  static constexpr size_t kRetentionCeiling = 16'384;

  explicit LeaseScheduler(size_t capacity = kScheduleCapacity, size_t retention_ceiling = kRetentionCeiling)
      : capacity_(capacity), retention_ceiling_(retention_ceiling) {}

  // (Re)arms one lease's refresh. True when the new deadline is earlier than
  // any wake-up the task was waiting for, so the task must be woken.
  bool schedule(const LeaseKey& key, uint64_t token, WideDuration refresh_interval, ScheduleMode mode,
                std::optional<Instant> expiry, Instant now, WideDuration ttl, LeaseCounters& counters);
  std::optional<ScheduleEntry> remove(const LeaseKey& key);
  // Removes the key's entry when it carries `token`.
  bool remove_if_token(const LeaseKey& key, uint64_t token);
  // The key and entry of the first timer when it is due at `now`, taken out.
  std::optional<std::pair<LeaseKey, ScheduleEntry>> pop_due(Instant now);
  // The earliest of the first deadline and, while releases are retained,
  // their retry instant.
  std::optional<Instant> next_wake() const;

  // Appends a refused release; the retry instant becomes the earlier of the
  // current one and `retry_at`. True when that is earlier than any wake-up
  // the task was waiting for.
  bool retain(RetainedRelease item, Instant retry_at);
  // The whole retained list when its retry instant is due at `now`.
  std::optional<std::vector<RetainedRelease>> take_due_retained(Instant now);
  // Removes the retained items `stale` selects, keeping the order of the
  // rest; how many went.
  size_t remove_retained(const std::function<bool(const RetainedRelease&)>& stale);
  const std::vector<RetainedRelease>& retained() const { return retained_; }
  std::optional<Instant> retry_at() const { return retry_at_; }
  size_t retention_ceiling() const { return retention_ceiling_; }
  const ScheduleEntry* entry(const LeaseKey& key) const;
  size_t size() const { return schedule_.size(); }

  // Final: drops every timer and retained release; nothing is armed or
  // retained afterwards.
  void close();
  bool closed() const { return closed_; }

 private:
  std::map<LeaseKey, ScheduleEntry> schedule_;
  std::map<std::pair<Instant, uint64_t>, LeaseKey> timers_;
  uint64_t next_sequence_ = 0;
  size_t capacity_;
  size_t retention_ceiling_;
  std::vector<RetainedRelease> retained_;
  std::optional<Instant> retry_at_;  // while retained_ is not empty
  bool closed_ = false;
};

// Half of the refresh interval, or of the time left until the expiry when
// that is shorter; never below 1 ms.
WideDuration retry_delay(WideDuration refresh_interval, std::optional<Instant> expiry, Instant now);

}  // namespace zev
