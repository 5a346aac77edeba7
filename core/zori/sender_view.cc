/*
 * Holds the node's observer behind a reader-writer lock and keeps one capability view per sender,
 * reused while its generation equals the one the fold reports for that sender now.
 */
#include "core/zori/sender_view.h"

namespace zev {

void InboundObserverSlot::set(std::shared_ptr<InboundObserver> observer) {
  std::unique_lock lock(mu_);
  observer_ = std::move(observer);
}

std::shared_ptr<InboundObserver> InboundObserverSlot::get() const {
  std::shared_lock lock(mu_);
  return observer_;
}

SenderView SenderViewCache::view(NodeId sender, const CapabilityFold& fold) {
  const std::optional<uint64_t> generation = fold.entry_generation(sender);
  {
    std::lock_guard lock(mu_);
    if (!generation) {
      cache_.remove(sender);
      misses_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    if (const SenderView* cached = cache_.get(sender)) {
      if ((*cached)->generation == *generation) {
        hits_.fetch_add(1, std::memory_order_relaxed);
        return *cached;
      }
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  // Built with `mu_` released, so two threads may each build a view of the same sender; the later
  // put stays cached and both callers' views remain valid.
  std::optional<PeerCapabilityView> fresh = fold.peer_view(sender);
  if (!fresh) return nullptr;
  auto shared = std::make_shared<const PeerCapabilityView>(std::move(*fresh));
  std::lock_guard lock(mu_);
  cache_.put(sender, shared);
  return shared;
}

}  // namespace zev
