// Direct handshake packets (not behind a routing header) go to the
// handshake this node waits on at the sender's address, if any.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/zori/peer_addr.h"
#include "platform/notify.h"
#include "platform/sharded_map.h"
#include "wire/shared_bytes.h"

namespace zev {

class HandshakeInbox {
 public:
  static constexpr size_t kCapacity = 8;

  // Queues a payload (dropping the oldest when 8 wait) and wakes the waiting
  // handshake; false when the inbox is closed.
  bool deliver(SharedBytes payload);
  std::optional<SharedBytes> take();
  void close();
  bool closed() const;
  size_t queued() const;
  Notify& wakeup() { return wakeup_; }

 private:
  mutable std::mutex mu_;
  std::deque<SharedBytes> queue_;
  bool closed_ = false;
  Notify wakeup_;
};

using HandshakeInboxes = ShardedMap<PeerAddr, std::shared_ptr<HandshakeInbox>>;

// True when an open inbox for `source` took the payload.
bool deliver_handshake_packet(const HandshakeInboxes& inboxes, const PeerAddr& source,
                              SharedBytes payload);

}  // namespace zev
