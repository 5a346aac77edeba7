// Classifying the node's NAT from its peers' reflex reports, and the task
// that re-announces the node periodically, sweeping first when one is due.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/nat/nat_traversal.h"
#include "platform/result.h"
#include "platform/shutdown_signal.h"

namespace zev {

// Open when one observation is the bound address (with an unspecified
// bound IP: the same port), else Cone when all share the first one's port,
// else Symmetric. Meaningful with two or more observations.
NatClass classify_observations(const SocketAddr& bound, const std::vector<SocketAddr>& observed);

// Stores the class; a change is logged and re-arms every upgrade. Called
// with nat_state_lock held.
void set_local_nat_class(NatTraversal& nat, NatClass c);

// How one peer is probed: probe_peer_reflex unless a test says otherwise.
using ReflexProbe =
    std::function<asio::awaitable<Result<SocketAddr, std::string>>(NatNode node, NodeId peer)>;

// One sweep: probes every peer at once, waits at most classify_deadline,
// commits (class, reflex) from two or more reports unless an override was
// installed meanwhile. At most one sweep runs at a time.
asio::awaitable<void> classify_nat_sweep(NatNode node, ReflexProbe probe = {});

// Whether a tick sweeps: never under an override; otherwise when the node
// has no reflex, has published no announcement, or published another reflex.
bool sweep_due(const NatTraversal& nat);

// The re-announce's TTL: twice the larger of the two, at least 1 s.
WideDuration reannounce_ttl(WideDuration reannounce_interval, WideDuration announce_spacing);

// Every reannounce_interval (off at the maximum): a sweep when due, then the
// signed re-announce. Reads the node through its weak handle each tick;
// without one (a start that did not record it) every tick is skipped.
asio::awaitable<void> nat_reclassify_task(std::optional<std::weak_ptr<ZoriNode>> self,
                                          std::shared_ptr<ShutdownSignal> shutdown, Clock& clock,
                                          WideDuration reannounce_interval,
                                          WideDuration announce_spacing);

}  // namespace zev
