// Helpers shared by the node tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/zori/config.h"
#include "core/zori/node.h"
#include "core/zori/router.h"
#include "core/zori/session_tables.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "platform/bytes.h"
#include "platform/secure_bytes.h"
#include "support/handshake_keys.h"
#include "support/runtime_support.h"
#include "wire/session_keys.h"

namespace zev::zori_test {

using testing::eventually;
using testing::handshake_keys;
using testing::make_runtime;
using testing::secret_of;
using testing::settled_sleepers;
using KeyPair = testing::HandshakeKeys;

// Keys of a session with a chosen id (random keys, no handshake).
SessionKeys keys_with_id(SessionId id);

// A session layer on its own, for install tests; its sessions run on `clock`.
std::unique_ptr<SessionLayer> make_layer(const Clock& clock, NodeId node_id, uint64_t instance,
                                         size_t pool = 2);

// A router without a socket, for tests of its queues and dispatch loop.
std::shared_ptr<Router> make_router(uint64_t capacity, uint64_t quantum);
// A one-byte packet `tag` for `to`.
RouterItem router_item(uint8_t tag, const PeerAddr& to);

// A configuration for a node on 127.0.0.1 with a system-chosen port.
ZoriNodeConfig loopback_config(uint8_t psk_fill = 0x33);

// Builds a node on `rt`; fails the test (and returns null) on an error.
std::shared_ptr<ZoriNode> build_node(Runtime& rt, ZoriNodeConfig config,
                                     NodeEnvironment env = {});
Result<std::shared_ptr<ZoriNode>, AdapterError> try_build_node(Runtime& rt, ZoriNodeConfig config,
                                                               NodeEnvironment env = {});

// A loopback node with sensing switched on; `provider` makes it deliver samples.
ZoriNodeConfig sensing_node_config(std::optional<ByteArray<32>> owner_root, bool provider);

// Runs the node's start task; whether it started.
bool start_node(Runtime& rt, const std::shared_ptr<ZoriNode>& node);

// Runs the node's shutdown to its end.
void shutdown_node(Runtime& rt, const std::shared_ptr<ZoriNode>& node);

// Number of open file descriptors of this process.
size_t open_fd_count();

}  // namespace zev::zori_test
