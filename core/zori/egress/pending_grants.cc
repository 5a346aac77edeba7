#include "core/zori/egress/pending_grants.h"

#include <algorithm>

#include "core/zori/egress/batch_grants.h"

namespace zev {

void PendingGrants::queue(std::shared_ptr<WireSession> session, StreamId stream,
                          uint64_t consumed, const PeerAddr& address, uint64_t window) {
  const Key key{session->session_id(), stream};
  {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(key, PendingGrant{std::move(session), consumed, address});
    smallest_window_ = std::min(smallest_window_, window);
  }
  // A receive loop routing a batch sends the batch's grants itself.
  if (!grant_wakes_held(*this)) notify_.notify_waiters();
}

PendingGrants::Map PendingGrants::take() {
  Map out;
  std::lock_guard lock(mu_);
  out.swap(map_);
  smallest_window_ = UINT64_MAX;
  return out;
}

bool PendingGrants::holds_window_below(uint64_t bytes) const {
  std::lock_guard lock(mu_);
  return smallest_window_ < bytes;
}

size_t PendingGrants::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace zev
