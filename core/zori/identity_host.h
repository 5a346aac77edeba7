// The node as the identity-proof exchange sees it: sessions from the peer
// table (and the sessions held aside until they prove their peer's
// entity), replies through the control send, pins under the install lock;
// and, for this node's own proofs, the prover's view of its sessions.
#pragma once

#include <memory>

#include "core/identity/identity_proof.h"
#include "core/identity/identity_prover.h"
#include "platform/clock.h"

namespace zev {

class ControlEgress;
struct EgressNode;
struct SessionLayer;

class NodeIdentityHost final : public IdentityProofHost, public IdentityProver::Env {
 public:
  NodeIdentityHost(std::shared_ptr<SessionLayer> sessions, std::shared_ptr<ControlEgress> control,
                   std::shared_ptr<EgressNode> egress, Clock& clock);

  std::optional<SessionId> peer_session(NodeId peer) override;
  // Sent from a task of its own on the calling thread's runtime; a failed
  // send is not reported (the prover retries).
  void send_reply_frame(NodeId peer, Bytes message) override;
  void with_install_lock(const std::function<void()>& fn) override;
  std::optional<uint64_t> org_routing_session_change() override;
  void org_routing_notify(std::optional<uint64_t> generation) override;
  uint64_t now_ns() override;

  bool is_held(NodeId peer, SessionId session) override;
  void send_reply_on(NodeId peer, SessionId session, Bytes message) override;
  bool promote_held_locked(NodeId peer, SessionId session) override;
  void drop_held(NodeId peer, SessionId session) override;

  uint64_t next_nonce() override;

 private:
  std::shared_ptr<SessionLayer> sessions_;
  std::shared_ptr<ControlEgress> control_;
  std::shared_ptr<EgressNode> egress_;
  Clock& clock_;
};

}  // namespace zev
