// The node's ordered organization egress slot and its lane: datagrams that
// must leave in order wait in the lane's queue for its drain task. The egress
// path enqueues and drains; this module owns the slot and its teardown. It
// exposes the runtime's task types: include only where needed.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/identity/entity.h"
#include "platform/async_mutex.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "core/zori/peer_addr.h"
#include "platform/task.h"
#include "wire/shared_bytes.h"
#include "wire/stream.h"

namespace zev {

// One queued datagram: where it goes (the peer's path at send time when no
// path was given) and the stream credit it holds, given back when the
// datagram is dropped instead of sent.
struct OrgEgressDatagram {
  NodeId peer = 0;
  SharedBytes datagram;
  std::optional<PeerAddr> path;
  std::optional<StreamCreditGuard> reservation;
};

struct OrderedEgressLane {
  // Queue state, under queue_mu.
  std::mutex queue_mu;
  std::deque<OrgEgressDatagram> queue;
  bool closed = false;
  bool in_flight = false;  // the drain task holds one datagram it is sending

  // The drain task waits here for datagrams and for the close.
  Notify wake;

  // Shared status.
  std::atomic<uint64_t> dropped{0};
  std::atomic<bool> status_closed{false};
  std::atomic<bool> terminal{false};

  // Serialises the drain task's start and teardown; guards drain_task.
  AsyncMutex task_lock;
  std::optional<JoinHandle<void>> drain_task;
};

class OrderedOrgEgress {
 public:
  // The lane for an enqueue, made on first use; nothing once teardown began.
  std::shared_ptr<OrderedEgressLane> lane_for_enqueue();
  // The lane, if one was made.
  std::shared_ptr<OrderedEgressLane> lane() const;
  bool closing() const;
  // Refuses every later enqueue and hands back the lane, if any.
  std::shared_ptr<OrderedEgressLane> close();

 private:
  mutable std::mutex mu_;
  bool closing_ = false;
  std::shared_ptr<OrderedEgressLane> lane_;
};

// Shutdown's step: close the lane, give its drain task 1 s to send what is
// queued, then cancel it and drop (and count) what is left.
asio::awaitable<void> drain_ordered_org_egress(OrderedOrgEgress& slot, Clock& clock);

// The destructor's step: close the lane and, unless a shutdown is draining
// it, cancel the drain task and drop what is queued, without waiting.
void drop_ordered_org_egress(OrderedOrgEgress& slot);

}  // namespace zev
