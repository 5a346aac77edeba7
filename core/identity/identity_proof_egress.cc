/*
 * Sends encoded identity-proof messages as control frames under the identity-proof subprotocol.
 * The prover's transport hands the send result back to its awaiting caller, while a verifier's
 * reply runs as a spawned task whose failure ends in a trace line.
 */
#include "core/identity/identity_proof_egress.h"

#include "core/identity/identity_proof_codec.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace zev {

asio::awaitable<Status<AdapterError>> ControlFrameProofTransport::send_with_deadline(
    NodeId peer, Bytes message) {
  co_return co_await send_subprotocol_frame(egress, peer, kIdentityProofSubprotocol,
                                            std::move(message));
}

namespace {

// Takes the egress pointer by value: the coroutine frame then shares ownership and keeps the
// egress alive after spawn_identity_reply has returned.
asio::awaitable<void> send_reply(std::shared_ptr<ControlEgress> egress, NodeId peer,
                                 Bytes message) {
  auto sent =
      co_await send_subprotocol_frame(*egress, peer, kIdentityProofSubprotocol, std::move(message));
  if (!sent.ok()) {
    std::string text = sent.error().message();
    ZEV_LOG_TRACE("zez_zori::identity", "identity proof reply not sent",
                  log_field("to", log_hex(peer)), log_field("error", text));
  }
}

}  // namespace

void spawn_identity_reply(Runtime& runtime, std::shared_ptr<ControlEgress> egress, NodeId peer,
                          Bytes message) {
  spawn(runtime, send_reply(std::move(egress), peer, std::move(message)));
}

}  // namespace zev
