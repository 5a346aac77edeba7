/*
 * Admits jobs under two running limits, parks those that do not fit, and passes a freed slot to a
 * parked one. One mutex guards the counts and the queue, but jobs run after it is let go, on the
 * thread that called admit or release. A started job needs one matching release, or its slot stays
 * taken.
 */
#include "core/redaduduv/holder_slots.h"

#include <algorithm>
#include <optional>

namespace zev {

bool HolderSlots::fits_locked(NodeId requester) const {
  if (running_ >= bounds_.total) return false;
  auto it = per_.find(requester);
  return it == per_.end() || it->second < bounds_.per_requester;
}

void HolderSlots::take_locked(NodeId requester) {
  ++running_;
  peak_ = std::max(peak_, ++per_[requester]);
}

HolderSlots::Admission HolderSlots::admit(NodeId requester, Job job) {
  {
    std::lock_guard lock(mu_);
    if (!fits_locked(requester)) {
      // The lookup creates a zero entry for a new requester; a drop erases it again, so refused
      // requesters leave nothing behind.
      size_t& queued = waiting_per_[requester];
      if (waiting_.size() >= bounds_.max_waiting || queued >= bounds_.max_waiting_per_requester) {
        if (queued == 0) waiting_per_.erase(requester);
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return Admission::Dropped;
      }
      ++queued;
      waiting_.push_back({requester, std::move(job)});
      return Admission::Waiting;
    }
    take_locked(requester);
  }
  job();
  return Admission::Started;
}

void HolderSlots::release(NodeId requester) {
  std::optional<Job> next;
  {
    std::lock_guard lock(mu_);
    auto it = per_.find(requester);
    // A surplus release is ignored, which keeps the unsigned counts from wrapping below zero.
    if (it == per_.end() || it->second == 0 || running_ == 0) return;
    --running_;
    if (--it->second == 0) per_.erase(it);
    // One slot came free, so at most one waiting job can start.
    for (auto w = waiting_.begin(); w != waiting_.end(); ++w) {
      // With 16 per requester, if A runs 16 and B releases, A's waiting jobs are passed over.
      if (!fits_locked(w->requester)) continue;
      take_locked(w->requester);
      auto queued = waiting_per_.find(w->requester);
      if (queued != waiting_per_.end() && --queued->second == 0) waiting_per_.erase(queued);
      next = std::move(w->job);
      waiting_.erase(w);
      break;
    }
  }
  // Run unlocked, since a job that calls release itself would need the same mutex.
  if (next) (*next)();
}

size_t HolderSlots::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t HolderSlots::running_for(NodeId requester) const {
  std::lock_guard lock(mu_);
  auto it = per_.find(requester);
  return it == per_.end() ? 0 : it->second;
}

size_t HolderSlots::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

size_t HolderSlots::waiting_for(NodeId requester) const {
  std::lock_guard lock(mu_);
  auto it = waiting_per_.find(requester);
  return it == waiting_per_.end() ? 0 : it->second;
}

size_t HolderSlots::peak_per_requester() const {
  std::lock_guard lock(mu_);
  return peak_;
}

}  // namespace zev
