// The node as subnet admission sees it: its peer table and sessions, its
// clocks, the install lock pins are taken under, and the 0x0A02 sends.
#pragma once

#include <memory>

#include "core/subnet/admission_client.h"
#include "core/subnet/admission_verifier.h"
#include "core/subnet/subnet_state.h"

namespace zev {

struct SessionLayer;
struct EgressNode;
struct ProtectedForwarding;

// One object serves both sides of admission, so verifier and client see the same sessions and the
// same clock.
class NodeSubnetHost final : public SubnetVerifierHost, public SubnetClientHost {
 public:
  // The clock is kept by reference and must outlive this object.
  NodeSubnetHost(std::shared_ptr<SessionLayer> sessions, std::shared_ptr<EgressNode> egress,
                 std::weak_ptr<SubnetNodeState> state, std::weak_ptr<ProtectedForwarding> forwarding,
                 Clock& clock)
      : sessions_(std::move(sessions)),
        egress_(std::move(egress)),
        state_(std::move(state)),
        forwarding_(std::move(forwarding)),
        clock_(clock) {}

  std::optional<SessionId> peer_session(NodeId peer) override;
  Instant mono_now() override { return clock_.now(); }
  uint64_t wall_now_secs() override;
  bool pin_admitted(NodeId peer, const EntityId& subject, SessionId session) override;
  uint64_t context_generation() override;

  // A node counts as a peer only while a session for it can be found, so the answer may change
  // between two calls.
  bool is_peer(NodeId node) override { return peer_session(node).has_value(); }
  asio::awaitable<Status<std::string>> send_leg(NodeId verifier, Bytes leg) override;
  Clock& clock() override { return clock_; }

 private:
  std::shared_ptr<SessionLayer> sessions_;
  std::shared_ptr<EgressNode> egress_;
  // Weak, so this host does not keep the admission state alive. Once that is gone, pin_admitted
  // still pins but records no session.
  std::weak_ptr<SubnetNodeState> state_;
  // Also weak; after it expires, context_generation() reports 0.
  std::weak_ptr<ProtectedForwarding> forwarding_;
  Clock& clock_;
};

}  // namespace zev
