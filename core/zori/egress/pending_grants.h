// Window grants waiting to be sent: the receive gate records, per stream,
// the newest consumed-byte count and where the peer was; the grant task
// (or the receive loop that routed the data) takes them all at once.
//
// A receive loop sends its grants when one stream's consumed bytes not yet
// granted reach a quarter of its window, and when its socket runs dry: the
// sender keeps three quarters of a window in flight while the grant for the
// last quarter travels, and a loop busy with a long burst pays for few
// grants.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/zori/peer_addr.h"
#include "platform/notify.h"
#include "wire/packet.h"
#include "wire/session.h"

namespace zev {

// A grant is due once this share of the stream's window is consumed and
// not yet granted.
inline constexpr uint64_t kGrantDueShare = 4;

struct PendingGrant {
  std::shared_ptr<WireSession> session;
  uint64_t consumed = 0;
  PeerAddr address;
};

class PendingGrants {
 public:
  using Key = std::pair<SessionId, StreamId>;
  using Map = std::map<Key, PendingGrant>;

  // Inserts or replaces the stream's grant and wakes the grant task.
  // `window` is the stream's receive window in bytes, `ungranted` what the
  // stream consumed since its last grant left.
  void queue(std::shared_ptr<WireSession> session, StreamId stream, uint64_t consumed,
             const PeerAddr& address, uint64_t window, uint64_t ungranted = 0);
  // Everything queued so far; leaves the table empty.
  Map take();
  size_t size() const;
  // Whether a grant queued since the last take reached its due share.
  bool due() const { return due_.load(std::memory_order_acquire); }
  Notify& notify() { return notify_; }

 private:
  mutable std::mutex mu_;
  Map map_;
  std::atomic<bool> due_{false};
  Notify notify_;
};

}  // namespace zev
