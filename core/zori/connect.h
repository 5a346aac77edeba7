// The initiator side of the node's session handshake.
#pragma once

#include <asio/awaitable.hpp>

#include "core/identity/entity.h"
#include "wire/adapter_error.h"
#include "core/zori/peer_addr.h"
#include "core/zori/pending_handshakes.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;

// One routed NKpsk0 attempt: message 1 behind a routing header to `peer`,
// sent along `path`; waits for message 2 up to the handshake timeout. The
// caller keeps the node alive. Installs nothing.
asio::awaitable<Result<HandshakeCompletion, AdapterError>> connect_via_attempt(
    ZoriNode& node, PeerAddr path, ByteArray<32> remote_static, NodeId peer);

// The 142-byte datagram of message 1: routing header (ttl 16, from this
// node to `peer`), then the handshake packet.
Bytes handshake_datagram(NodeId own, NodeId destination, ByteSpan noise_message);

}  // namespace zev
