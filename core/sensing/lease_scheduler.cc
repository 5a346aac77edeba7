/*
 * Orders lease refreshes by deadline and keeps refused releases beside them for a common retry.
 * Each schedule entry holds the deadline and sequence that form its timer key, so the two maps
 * must change together. Arming and retaining report whether the wake-up moved earlier; a popped
 * lease stays unscheduled until it is armed again.
 */
#include "core/sensing/lease_scheduler.h"

#include "core/sensing/origin_stream_table.h"
#include "platform/clock.h"

namespace zev {

WideDuration retry_delay(WideDuration refresh_interval, std::optional<Instant> expiry, Instant now) {
  // With a 10 s refresh and 4 s left the halves are 5 s and 2 s, so the delay is 2 s; a missing or
  // passed expiry gives 5 s.
  WideDuration delay = half_duration(refresh_interval);
  if (expiry && *expiry > now) {
    const WideDuration to_expiry = half_duration(WideDuration::from_runtime(*expiry - now));
    if (to_expiry < delay) delay = to_expiry;
  }
  // Without this floor, halving a very near expiry would give retries with almost no pause.
  if (delay.secs == 0 && delay.nanos <= 1'000'000) delay = WideDuration::from_millis(1);
  return delay;
}

bool LeaseScheduler::schedule(const LeaseKey& key, uint64_t token, WideDuration refresh_interval, ScheduleMode mode,
                              std::optional<Instant> expiry, Instant now, WideDuration ttl,
                              LeaseCounters& counters) {
  if (closed_) return false;
  Instant deadline;
  if (mode == ScheduleMode::Regular) {
    deadline = saturating_add(now, refresh_interval.to_runtime());
    // Regular replaces the caller's expiry with a full ttl from now; Retry stores the one passed
    // in.
    expiry = saturating_add(now, ttl.to_runtime());
  } else {
    deadline = saturating_add(now, retry_delay(refresh_interval, expiry, now).to_runtime());
  }
  auto existing = schedule_.find(key);
  if (existing != schedule_.end()) {
    if (existing->second.token > token) {
      counters.schedule_superseded.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // Within one installation a deadline only moves earlier; a newer token replaces the entry even
    // with a later one.
    if (existing->second.token == token && existing->second.deadline <= deadline) return false;
  } else if (schedule_.size() >= capacity_) {
    counters.schedule_full.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Read before the old timer is erased, since the task may still be sleeping towards it.
  const std::optional<Instant> earliest = next_wake();
  // Keeps equal deadlines apart as timer keys, so they fire in the order they were armed.
  const uint64_t sequence = next_sequence_++;
  if (existing != schedule_.end()) timers_.erase({existing->second.deadline, existing->second.sequence});
  schedule_[key] = ScheduleEntry{expiry, sequence, token, deadline, refresh_interval};
  timers_.emplace(std::make_pair(deadline, sequence), key);
  return !earliest || deadline < *earliest;
}

std::optional<ScheduleEntry> LeaseScheduler::remove(const LeaseKey& key) {
  auto it = schedule_.find(key);
  if (it == schedule_.end()) return std::nullopt;
  ScheduleEntry e = it->second;
  timers_.erase({e.deadline, e.sequence});
  schedule_.erase(it);
  return e;
}

bool LeaseScheduler::remove_if_token(const LeaseKey& key, uint64_t token) {
  auto it = schedule_.find(key);
  if (it == schedule_.end() || it->second.token != token) return false;
  remove(key);
  return true;
}

std::optional<std::pair<LeaseKey, ScheduleEntry>> LeaseScheduler::pop_due(Instant now) {
  if (timers_.empty() || timers_.begin()->first.first > now) return std::nullopt;
  // Copied because the removal erases the timer that holds it.
  const LeaseKey key = timers_.begin()->second;
  auto e = remove(key);
  return std::make_pair(key, *e);
}

std::optional<Instant> LeaseScheduler::next_wake() const {
  std::optional<Instant> wake;
  if (!timers_.empty()) wake = timers_.begin()->first.first;
  if (!retained_.empty() && retry_at_ && (!wake || *retry_at_ < *wake)) wake = retry_at_;
  return wake;
}

bool LeaseScheduler::retain(RetainedRelease item, Instant retry_at) {
  const std::optional<Instant> earliest = next_wake();
  retained_.push_back(std::move(item));
  // One instant serves the whole list, so the earliest request makes all items due together.
  if (!retry_at_ || retry_at < *retry_at_) retry_at_ = retry_at;
  return !earliest || retry_at < *earliest;
}

std::optional<std::vector<RetainedRelease>> LeaseScheduler::take_due_retained(Instant now) {
  if (retained_.empty() || !retry_at_ || *retry_at_ > now) return std::nullopt;
  retry_at_.reset();
  std::vector<RetainedRelease> out;
  out.swap(retained_);
  return out;
}

size_t LeaseScheduler::remove_retained(const std::function<bool(const RetainedRelease&)>& stale) {
  const size_t before = retained_.size();
  std::erase_if(retained_, stale);
  if (retained_.empty()) retry_at_.reset();
  return before - retained_.size();
}

const ScheduleEntry* LeaseScheduler::entry(const LeaseKey& key) const {
  auto it = schedule_.find(key);
  return it == schedule_.end() ? nullptr : &it->second;
}

void LeaseScheduler::close() {
  closed_ = true;
  schedule_.clear();
  timers_.clear();
  retained_.clear();
  retry_at_.reset();
}

}  // namespace zev
