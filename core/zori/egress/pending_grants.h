// Window grants waiting to be sent: the receive gate records, per stream,
// the newest consumed-byte count and where the peer was; the grant task
// takes them all at once.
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

// Windows up to this size want their grants while a receive loop still
// routes its batch: one batch (32 datagrams of up to 8215 bytes) could use
// one up. A larger window's grants wait for the batch's end.
inline constexpr uint64_t kEarlyGrantWindow = 32 * 8215;

// What the receive gate knew of a grant it queued: whether the stream's
// bytes consumed since its last such grant reached a quarter of its
// window, whether the stream is reliable, and whether the arrival opened
// or closed a gap in what a reliable stream received.
struct GrantTiming {
  bool quarter = false;
  bool reliable = false;
  bool gap = false;
};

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
  // `window` is the stream's receive window in bytes. A quarter grant on a
  // window of at most kEarlyGrantWindow, and a gap's, are due at once: the
  // receive loop sends them before it routes the next datagram.
  void queue(std::shared_ptr<WireSession> session, StreamId stream, uint64_t consumed,
             const PeerAddr& address, uint64_t window, GrantTiming timing = {});
  // Everything queued so far; leaves the table empty.
  Map take();
  size_t size() const;
  // Whether a grant queued since the last take is due at once.
  bool due() const { return due_.load(std::memory_order_acquire); }

  // A sender of this node waits for window on a stream whose grants the
  // receive loop reads.
  void note_window_wait() { transfer_.fetch_add(1, std::memory_order_acq_rel); }
  // Moves whenever a sender waits for window, or a reliable stream of a
  // window up to kEarlyGrantWindow took a quarter of it: a transfer is
  // under way, and its next datagram comes within a round trip.
  uint64_t transfer_activity() const { return transfer_.load(std::memory_order_acquire); }
  Notify& notify() { return notify_; }

 private:
  mutable std::mutex mu_;
  Map map_;
  std::atomic<bool> due_{false};
  std::atomic<uint64_t> transfer_{0};
  Notify notify_;
};

}  // namespace zev
