// Session keys of both ends of a real handshake, for tests.
#pragma once

#include <cstdint>

#include "platform/secure_bytes.h"
#include "wire/session_keys.h"

namespace zev::testing {

// A secret of 32 bytes, all `fill`.
SecretBytes<32> secret_of(uint8_t fill);

struct HandshakeKeys {
  SessionKeys initiator;
  SessionKeys responder;
};

// Runs a whole handshake in memory; the pre-shared key is secret_of(0x5A).
HandshakeKeys handshake_keys(uint64_t initiator_id = 1, uint64_t responder_id = 2);

}  // namespace zev::testing
