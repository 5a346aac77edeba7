// Window grants waiting to be sent: the receive gate records, per stream,
// the newest consumed-byte count and where the peer was; the grant task
// takes them all at once.
#pragma once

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
  // `window` is the stream's receive window in bytes.
  void queue(std::shared_ptr<WireSession> session, StreamId stream, uint64_t consumed,
             const PeerAddr& address, uint64_t window);
  // Everything queued so far; leaves the table empty.
  Map take();
  size_t size() const;
  // Whether a grant queued since the last take is for a window under `bytes`.
  bool holds_window_below(uint64_t bytes) const;
  Notify& notify() { return notify_; }

 private:
  mutable std::mutex mu_;
  Map map_;
  uint64_t smallest_window_ = UINT64_MAX;  // of the grants queued since the last take
  Notify notify_;
};

}  // namespace zev
