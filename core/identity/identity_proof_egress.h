// The identity-proof exchange over the node's control-frame egress: each
// message is one sealed 0x0A01 control frame on the peer's session. This
// header exposes asio; include it only where needed.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/runtime_fwd.h"
#include "wire/adapter_error.h"
#include "wire/control_send.h"

namespace zev {

// The transport of prove_identity: failures of the proof are Connection
// errors; a failed send is returned as the egress reported it.
struct ControlFrameProofTransport {
  using Error = AdapterError;
  ControlEgress& egress;

  asio::awaitable<Status<AdapterError>> send_with_deadline(NodeId peer, Bytes message);
  static AdapterError connection_error(std::string text) {
    return AdapterError::connection(std::move(text));
  }
};

// The sending half of a verifier's reply: a task of its own sends the frame,
// so the dispatcher never waits on the network. A peer behind a relay is
// answered through its relay path. A failed send drops the reply (the prover
// retries on its own clock).
void spawn_identity_reply(Runtime& runtime, std::shared_ptr<ControlEgress> egress, NodeId peer,
                          Bytes message);

}  // namespace zev
