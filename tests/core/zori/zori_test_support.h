// Helpers shared by the node tests.
#pragma once

#include <cstdint>
#include <memory>

#include "core/zori/session_tables.h"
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

}  // namespace zev::zori_test
