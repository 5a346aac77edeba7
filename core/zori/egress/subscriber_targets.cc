/*
 * Resolves a subscriber to its session and route, and keeps the answer beside the table change
 * counts read just before it. A later get reuses that answer only while both counts still match
 * and the session has not retired; otherwise it resolves again and overwrites it. sync drops kept
 * answers in bulk when the rosters or the peer table have moved.
 */
#include "core/zori/egress/subscriber_targets.h"

#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"

namespace zev {

TargetStamp target_stamp(const SessionLayer& sessions) {
  return TargetStamp{sessions.peers->changes(), sessions.peer_addrs->changes()};
}

std::optional<SubscriberTarget> SubscriberTargets::get(const SessionLayer& sessions,
                                                       uint32_t routing_id, NodeId subscriber) {
  // The counts are read before the tables: a write after them moves them.
  const TargetStamp now = target_stamp(sessions);
  if (auto kept = kept_.get(subscriber)) {
    if (kept->seen == now &&
        !kept->target.session->retired.load(std::memory_order_acquire)) {
      return std::move(kept->target);
    }
  }
  resolved_.fetch_add(1, std::memory_order_relaxed);
  auto target = sessions.peers->with(subscriber, [&](const PeerEntry& e) {
    return SubscriberTarget{e.session, route_to_peer(e, routing_id)};
  });
  if (!target || !target->session) {
    // Removing the stale answer also lets go of the session it held.
    kept_.remove(subscriber);
    return std::nullopt;
  }
  // Without a routed path the address table's entry wins, and the address from route_to_peer stays
  // if there is none.
  if (!target->route.routed) {
    if (auto current = sessions.peer_addrs->get(subscriber)) target->route.address = *current;
  }
  kept_.insert(subscriber, Kept{*target, now});
  return target;
}

void SubscriberTargets::sync(uint64_t roster_changes, uint64_t peer_changes) {
  if (roster_seen_.load(std::memory_order_acquire) != roster_changes) {
    roster_seen_.store(roster_changes, std::memory_order_release);
    peers_swept_.store(peer_changes, std::memory_order_release);
    kept_.clear();
    return;
  }
  // A session the peer table let go is not kept alive here either.
  if (peers_swept_.load(std::memory_order_acquire) == peer_changes) return;
  peers_swept_.store(peer_changes, std::memory_order_release);
  kept_.retain([](const NodeId&, const Kept& k) {
    // A use count of 1 means this entry is the session's last owner.
    return !k.target.session->retired.load(std::memory_order_acquire) && k.target.session.use_count() > 1;
  });
}

}  // namespace zev
