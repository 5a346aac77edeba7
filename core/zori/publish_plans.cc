/*
 * Keeps, per channel, the admitted subscribers and their resolved targets from the last
 * publication, and forgets every channel at once when the change counts move. Lookup and storing
 * both sweep under the lock first, so all the plans held were made under the one stamp in
 * made_under_.
 */
#include "core/zori/publish_plans.h"

#include "core/channels/channel_guard.h"
#include "core/channels/channel_roster.h"

namespace zev {

PlanStamp plan_stamp(const ChannelRoster& roster, const ChannelGuard& guard,
                     const SessionLayer& sessions) {
  return PlanStamp{roster.changes(), guard.changes(), target_stamp(sessions)};
}

uint64_t PublishPlans::plan_bytes(const ChannelKey& key, size_t subscribers) {
  // The entry, its name, the targets' block and the admitted ids.
  constexpr uint64_t kEntry = sizeof(ChannelKey) + sizeof(PublishPlan) + sizeof(KeptTargets) + 64;
  return kEntry + key.name.text().size() +
         subscribers * (sizeof(NodeId) + sizeof(std::optional<SubscriberTarget>) +
                        sizeof(std::weak_ptr<StreamState>));
}

void PublishPlans::sweep(const PlanStamp& now) {
  if (made_under_ == now) return;
  made_under_ = now;
  plans_.clear();
  bytes_ = 0;
}

std::optional<PublishPlan> PublishPlans::find(const ChannelKey& key, const PlanStamp& now) {
  std::lock_guard lock(mu_);
  sweep(now);
  auto it = plans_.find(key);
  if (it == plans_.end()) return std::nullopt;
  return it->second;
}

void PublishPlans::keep(const ChannelKey& key, const PlanStamp& made, const PlanStamp& now,
                        PublishPlan plan) {
  // The tables moved while the plan was being made, so it is already out of date.
  if (made != now) return;
  const uint64_t size = plan_bytes(key, plan.admitted.size());
  if (size > max_bytes_) return;
  std::lock_guard lock(mu_);
  sweep(now);
  if (auto it = plans_.find(key); it != plans_.end()) {
    // Taken off first, so that a replaced plan doesn't count against its own successor.
    bytes_ -= plan_bytes(it->first, it->second.admitted.size());
    plans_.erase(it);
  }
  // The size check above guarantees the plan fits once the rest are gone: with a bound of 1000,
  // 900 held and 200 new, bytes_ ends at 200.
  if (bytes_ + size > max_bytes_) {
    plans_.clear();
    bytes_ = 0;
  }
  plans_.emplace(key, std::move(plan));
  bytes_ += size;
}

size_t PublishPlans::size() const {
  std::lock_guard lock(mu_);
  return plans_.size();
}

uint64_t PublishPlans::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace zev
