// A verifier's answer to a floor-status request: checked against the
// request's authority and the node's clock, the carried subject floor
// applied (and persisted before the answer is signed), then the exact
// subject-floor entry reported in a signed attestation.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "core/identity/entity.h"
#include "core/subnet/floor_status.h"
#include "core/subnet/subnet_state.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

class Runtime;

inline constexpr uint64_t kFloorStatusSkewSecs = 300;

// The entry of exactly (authority, topology epoch, scope, subject); zeros
// when absent (no ancestor walk).
SubjectFloorEntry subject_floors_of(const SubnetFloorState& floors, const EntityId& authority,
                                    uint32_t topology_epoch, SubnetId scope,
                                    const EntityId& subject);

// Runs blocking file I/O when the carried fact raises a floor: callers are
// on the blocking pool.
Result<FloorStatusAttestation, SubnetError> answer_floor_status_request(
    SubnetNodeState& node, const EntityKeypair& keypair, ByteSpan signed_request,
    uint64_t now_secs);

// What the floor-status service answers: status 0 with the 152-byte
// attestation, status 2 with a refusal's text, or status 6 when the node
// could not answer.
struct FloorReadbackReply {
  uint8_t status = 0;
  Bytes body;
  friend bool operator==(const FloorReadbackReply&, const FloorReadbackReply&) = default;
};

// The service's handler: the answer on `runtime`'s blocking pool; status 6
// "node is shutting down" once the node is gone, status 6 "floor readback
// failed" when the blocking task fails, status 2 with the refusal's
// "subnet:{code}" text otherwise.
asio::awaitable<FloorReadbackReply> floor_readback_handler(std::weak_ptr<SubnetNodeState> node,
                                                           EntityKeypairHandle keypair,
                                                           Runtime& runtime, Bytes request,
                                                           uint64_t now_secs);

// The asking side's check of a response body against the request it sent:
// "invalid_format" for a malformed body, else the verification code's name.
Result<FloorStatusAttestation, std::string> check_floor_readback(
    const FloorStatusRequest& signed_request, ByteSpan body);

}  // namespace zev
