// The floor-status service between nodes: "zez.subnet.floor" served on the
// running node with `floor_readback_handler`, and the asking side's call,
// which checks the signed attestation against the request it sent.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/identity/entity.h"
#include "core/rpc/rpc_call_error.h"
#include "core/rpc/serve_rpc.h"
#include "core/subnet/floor_status.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;

inline constexpr std::string_view kSubnetFloorService = "zez.subnet.floor";

// A plain registration (every caller, no protection). Its handler reaches
// the node through a weak reference only: once the node is gone it answers
// status 6 "node is shutting down". Like `serve_rpc` it may block for the
// announce lock: call it on the blocking pool, never on a runtime thread.
Result<ServeHandle, ServeError> serve_subnet_floor_readback(const std::shared_ptr<ZoriNode>& node);

// Why `fetch_subnet_floor` has no attestation: the call failed (a status
// other than 0 included), or the answer did not check out.
struct SubnetFloorFetchError {
  enum class Kind : uint8_t { Call, Check };
  Kind kind = Kind::Call;
  RpcCallError call;  // Call
  std::string code;   // Check: "invalid_format" or the refusal code's name

  // The call's own text, or the code name.
  std::string message() const;
};

// Asks `target` for the floor entry named by `signed_request` within
// `budget` on the node's clock.
asio::awaitable<Result<FloorStatusAttestation, SubnetFloorFetchError>> fetch_subnet_floor(
    Duration budget, NodeId target, std::shared_ptr<ZoriNode> node,
    FloorStatusRequest signed_request);

}  // namespace zev
