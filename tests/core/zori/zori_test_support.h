// Helpers shared by the node tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/zori/config.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "platform/bytes.h"
#include "platform/secure_bytes.h"
#include "wire/session_keys.h"

namespace zev::zori_test {

SecretBytes<32> secret_of(uint8_t fill);

// Both sides' keys of one real NKpsk0 handshake.
struct KeyPair {
  SessionKeys initiator;
  SessionKeys responder;
};
KeyPair handshake_keys(uint64_t initiator_id = 1, uint64_t responder_id = 2);

// Keys of a session with a chosen id (random keys, no handshake).
SessionKeys keys_with_id(SessionId id);

// A session layer on its own, for install tests.
std::unique_ptr<SessionLayer> make_layer(NodeId node_id, uint64_t instance, size_t pool = 2);

std::unique_ptr<Runtime> make_runtime(unsigned workers = 4);

// A configuration for a node on 127.0.0.1 with a system-chosen port.
ZoriNodeConfig loopback_config(uint8_t psk_fill = 0x33);

// Builds a node on `rt`; fails the test (and returns null) on an error.
std::shared_ptr<ZoriNode> build_node(Runtime& rt, ZoriNodeConfig config,
                                     NodeEnvironment env = {});
Result<std::shared_ptr<ZoriNode>, AdapterError> try_build_node(Runtime& rt, ZoriNodeConfig config,
                                                               NodeEnvironment env = {});

// Runs the node's shutdown to its end.
void shutdown_node(Runtime& rt, const std::shared_ptr<ZoriNode>& node);

// Spins (yielding) until `pred` holds or 10 s of real time passed: a
// handshake with other threads, not a wait for time-driven behaviour.
bool eventually(const std::function<bool()>& pred);

// How many tasks sleep on `clock` once they have all gone to sleep: the
// count has stopped changing for a while (real time; the node's tasks run
// on other threads).
size_t settled_sleepers(const ManualClock& clock);

// Number of open file descriptors of this process.
size_t open_fd_count();

}  // namespace zev::zori_test
