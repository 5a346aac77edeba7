// The ordered organization egress: one first-in first-out lane per node,
// drained by one task that sends one datagram at a time under the datagram
// deadline, for frames whose order on the wire matters. The lane and its
// teardown belong to the node; this side enqueues and drains.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/zori/egress/egress_node.h"
#include "core/zori/ordered_egress.h"
#include "wire/shared_bytes.h"

namespace zev {

inline constexpr size_t kOrgEgressCapacity = 128;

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
