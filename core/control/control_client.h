// The command-line side of the control channel: find the node through
// control.json, prove the secret both ways, send one request, read one reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/node_state/control_file.h"
#include "platform/result.h"

namespace zev {

struct ControlError {
  enum class Kind : uint8_t {
    NoControlFile,
    Unreachable,
    Unauthenticated,
    Protocol,
    // The request does not fit one frame; refused before connecting.
    RequestTooLarge,
    // The node proved itself and took the request, and its reply did not
    // come within the limit: it runs, its operation took longer.
    NoReply,
  };
  Kind kind = Kind::Protocol;
  size_t request_size = 0;  // RequestTooLarge

  std::string message() const;
  // The kind as commands name it to the operator: "NoControlFile", ...
  std::string_view kind_name() const;
  bool operator==(const ControlError&) const = default;
};

struct ControlReply {
  ControlFile file;   // the control.json that was used
  std::string reply;  // the reply: valid JSON text
};

// How long one control call may take. `reach` starts after control.json was
// read and covers connecting, both proofs and handing the request over; when
// it passes the result is Unreachable. `reply` starts once the proved node
// took the request and bounds the wait for its answer (NoReply), never ending
// it before `reach` would: an operation that flushes files on the node can
// take longer than reaching a live node ever does.
struct ControlLimits {
  std::chrono::milliseconds reach{0};
  std::chrono::milliseconds reply{0};
};

// `request_json` is compact JSON, normally an object with a string `op`. A
// handshake the node closes before proving itself is made again, up to 16
// times within the reach limit.
Result<ControlReply, ControlError> control_request(const std::string& node_dir, ControlLimits limits,
                                                   const std::string& request_json);
// One limit for the whole call: reaching the node and its reply together.
Result<ControlReply, ControlError> control_request(const std::string& node_dir,
                                                   std::chrono::milliseconds limit,
                                                   const std::string& request_json);

}  // namespace zev
