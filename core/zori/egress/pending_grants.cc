#include "core/zori/egress/pending_grants.h"

#include "core/zori/egress/batch_grants.h"

namespace zev {

void PendingGrants::queue(std::shared_ptr<WireSession> session, StreamId stream,
                          uint64_t consumed, const PeerAddr& address, uint64_t window,
                          uint64_t ungranted) {
  const Key key{session->session_id(), stream};
  {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(key, PendingGrant{std::move(session), consumed, address});
    if (ungranted >= window / kGrantDueShare) due_.store(true, std::memory_order_release);
  }
  // A receive loop routing a batch sends the batch's grants itself.
  if (!grant_wakes_held(*this)) notify_.notify_waiters();
}

PendingGrants::Map PendingGrants::take() {
  Map out;
  std::lock_guard lock(mu_);
  out.swap(map_);
  due_.store(false, std::memory_order_release);
  return out;
}

size_t PendingGrants::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace zev
