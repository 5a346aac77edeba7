/*
 * Passes handshake packets from the receive path to the handshake waiting on the sender's address,
 * through a short queue under a mutex and a flag that ends delivery once closed.
 */
#include "core/zori/inbound/handshake_inbox.h"

namespace zev {

bool HandshakeInbox::deliver(SharedBytes payload) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (queue_.size() >= kCapacity) queue_.pop_front();
    queue_.push_back(std::move(payload));
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held mu_.
  wakeup_.notify_waiters();
  return true;
}

std::optional<SharedBytes> HandshakeInbox::take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  SharedBytes p = std::move(queue_.front());
  queue_.pop_front();
  return p;
}

void HandshakeInbox::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  // Waiters are woken here too: take() then gives them nothing, and closed() tells them why.
  wakeup_.notify_waiters();
}

bool HandshakeInbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t HandshakeInbox::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool deliver_handshake_packet(const HandshakeInboxes& inboxes, const PeerAddr& source,
                              SharedBytes payload) {
  auto inbox = inboxes.get(source);
  if (!inbox || !*inbox) return false;
  return (*inbox)->deliver(std::move(payload));
}

}  // namespace zev
