// Moving a relayed or routed session to a direct one: once a second the
// task picks the peers this end should upgrade, and each attempt runs the
// handshake toward the peer's announced reflex address as its NAT classes
// allow, with retries, deferrals and back-off.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "core/nat/nat_traversal.h"
#include "core/zori/pending_handshakes.h"
#include "platform/shutdown_signal.h"

namespace zev {

// One handshake toward a peer over a path: connect_via_attempt unless a
// test says otherwise.
using UpgradeConnect = std::function<asio::awaitable<Result<HandshakeCompletion, AdapterError>>(
    ZoriNode& node, PeerAddr path, ByteArray<32> remote_static, NodeId peer)>;

// Whether this node starts the upgrade toward the peer. Pure.
bool should_initiate_upgrade(const NatNode& node, NodeId peer);

// Whether the node already talks to the peer straight at an address the
// peer answers from itself. A relayed address never counts.
bool reached_directly(const NatNode& node, NodeId peer);

// One scan of the peer table: the peers this end should upgrade now, each
// marked in flight (the caller starts their attempts).
std::vector<NodeId> begin_due_upgrades(const NatNode& node, UpgradeStates& states);

// One attempt for the peer; clears its in-flight mark however it ends.
asio::awaitable<void> upgrade_handshake_retry(std::shared_ptr<UpgradeStates> states,
                                              std::shared_ptr<ZoriNode> node, NodeId peer,
                                              UpgradeConnect connect = {});

// Once a second until shutdown or the node is gone; off when
// direct_upgrade_enabled is false.
asio::awaitable<void> direct_upgrade_task(std::weak_ptr<ZoriNode> node,
                                          std::shared_ptr<UpgradeStates> states,
                                          std::shared_ptr<ShutdownSignal> shutdown, Clock& clock,
                                          UpgradeConnect connect = {});

}  // namespace zev
