// The ordered organization egress: one first-in first-out lane per node,
// drained by one task that sends one datagram at a time under the datagram
// deadline, for frames whose order on the wire matters. The node owns the
// slot and tears it down; the lane is made on first use. Exposes the
// runtime's task types: include only where needed.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/identity/entity.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/peer_addr.h"
#include "platform/async_mutex.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/task.h"
#include "wire/shared_bytes.h"
#include "wire/stream.h"

namespace zev {

inline constexpr size_t kOrgEgressCapacity = 128;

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

struct OrgEgressCounters {
  std::atomic<uint64_t> evicted{0};         // oldest waiting items dropped to make room
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> retired{0};         // send failed or passed its deadline
  std::atomic<uint64_t> refused_closed{0};  // enqueued after the lane closed
  std::atomic<bool> finished{false};        // the drain task has ended
};

// Queues a datagram for `peer`, sent along `path` (the peer's path when its
// turn comes, when none is given); the drain task starts with the first
// enqueue. Never waits: a full lane drops its oldest waiting item. A
// datagram dropped, refused or retired gives its stream credit back (and its
// sequence, when nothing later was taken); a sent one keeps it spent.
// Returns whether the item was queued.
bool ordered_org_egress_enqueue(const std::shared_ptr<EgressNode>& node, OrderedOrgEgress& slot,
                                NodeId peer, SharedBytes datagram,
                                const std::shared_ptr<OrgEgressCounters>& counters,
                                std::optional<PeerAddr> path = std::nullopt,
                                std::optional<StreamCreditGuard> reservation = std::nullopt);

// The lane's drain task; ends once the lane is closed and empty.
asio::awaitable<void> ordered_org_egress_drain(std::shared_ptr<EgressNode> node,
                                               std::shared_ptr<OrderedEgressLane> lane,
                                               std::shared_ptr<OrgEgressCounters> counters);

}  // namespace zev
