// The node as the identity-proof verifier sees it: sessions from the peer
// table, replies through the control send, pins under the install lock.
#pragma once

#include <memory>

#include "core/identity/identity_proof.h"
#include "platform/clock.h"

namespace zev {

class ControlEgress;
struct SessionLayer;

class NodeIdentityHost final : public IdentityProofHost {
 public:
  NodeIdentityHost(std::shared_ptr<SessionLayer> sessions, std::shared_ptr<ControlEgress> egress,
                   Clock& clock);

  std::optional<SessionId> peer_session(NodeId peer) override;
  // Sent from a task of its own on the calling thread's runtime; a failed
  // send is not reported (the prover retries).
  void send_reply_frame(NodeId peer, Bytes message) override;
  void with_install_lock(const std::function<void()>& fn) override;
  std::optional<uint64_t> org_routing_session_change() override;
  void org_routing_notify(std::optional<uint64_t> generation) override;
  uint64_t now_ns() override;

 private:
  std::shared_ptr<SessionLayer> sessions_;
  std::shared_ptr<ControlEgress> egress_;
  Clock& clock_;
};

}  // namespace zev
