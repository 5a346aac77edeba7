// Session keys of both ends of a real handshake, for tests.
#pragma once

#include <cstdint>

#include "wire/session_keys.h"

namespace zev::test {

struct KeyPairOfEnds {
  SessionKeys initiator;
  SessionKeys responder;
};

KeyPairOfEnds handshake_keys(uint64_t initiator_id = 1, uint64_t responder_id = 2);

SecretBytes<32> filled_secret(uint8_t fill);

}  // namespace zev::test
