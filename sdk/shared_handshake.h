// One handshake per peer at a time among the SDK's callers on one node: the
// calls of a host and the upkeep of its link all reach for the same peer
// when a link goes down. The first starts `connect_via`; those that come
// while it runs wait for its outcome instead of starting their own, which
// the node would refuse as in flight and retry, with a warning each time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>

#include "core/identity/entity.h"
#include "core/zori/peer_addr.h"
#include "platform/result.h"
#include "wire/adapter_error.h"

namespace zev {

class ZoriNode;

// `ZoriNode::connect_via`, or the outcome of the one already running for
// `peer` on this node (whatever path it took). When the caller that started
// it gives up, a waiting caller starts its own.
asio::awaitable<Result<NodeId, AdapterError>> connect_shared(ZoriNode& node, PeerAddr path,
                                                             ByteArray<32> remote_static, NodeId peer);

// Callers waiting on the handshake running for `peer` on this node (0 when
// none runs): what a test waits for before it moves the node's clock.
size_t shared_handshake_waiters(ZoriNode& node, NodeId peer);

}  // namespace zev
