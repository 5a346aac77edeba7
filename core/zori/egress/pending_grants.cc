/*
 * Keeps one pending grant per session and stream, replaced by each newer one, until take() empties
 * the table.
 */
#include "core/zori/egress/pending_grants.h"

#include "core/zori/egress/batch_grants.h"

namespace zev {

void PendingGrants::queue(std::shared_ptr<WireSession> session, StreamId stream,
                          uint64_t consumed, const PeerAddr& address, uint64_t window,
                          GrantTiming timing) {
  // The key is built first because the session pointer is moved into the map below.
  const Key key{session->session_id(), stream};
  const bool early = timing.quarter && window <= kEarlyGrantWindow;
  {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(key, PendingGrant{std::move(session), consumed, address});
    if (early || timing.gap) due_.store(true, std::memory_order_release);
  }
  if (early && timing.reliable) transfer_.fetch_add(1, std::memory_order_acq_rel);
  // A receive loop routing a batch sends the batch's grants itself.
  if (!grant_wakes_held(*this)) notify_.notify_waiters();
}

PendingGrants::Map PendingGrants::take() {
  Map out;
  std::lock_guard lock(mu_);
  out.swap(map_);
  // Cleared under the lock that queue() sets it under, so a grant queued after the swap keeps its
  // due mark.
  due_.store(false, std::memory_order_release);
  return out;
}

size_t PendingGrants::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace zev
