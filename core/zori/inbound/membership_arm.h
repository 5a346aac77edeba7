// The 0x0A00 arm: this node as publisher answers its session peers'
// Subscribes and Unsubscribes, and hands the Acks meant for its own
// requests to the waiting callers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/capabilities/capability_set.h"
#include "core/channels/membership_codec.h"
#include "core/identity/identity_proof.h"
#include "core/identity/subnet_id.h"
#include "core/subnet/admission_tables.h"
#include "core/zori/frame_arms.h"
#include "platform/clock.h"

namespace zev {

class SubnetPolicy;
struct SubnetNodeState;

class ChannelState;
class AuthFailureWindow;
struct SessionLayer;

struct MembershipSettings {
  Duration dedup_window = std::chrono::seconds(60);
  uint64_t max_channels_per_peer = 1024;
  SubnetId own_subnet;
};

// What the arm works on; all of it is the node's.
struct MembershipTables {
  std::shared_ptr<ChannelState> channels;
  std::shared_ptr<AuthFailureWindow> strikes;  // shared with the identity-proof arm
  std::shared_ptr<SessionLayer> sessions;      // current sessions and proven identities
  // Sends the Acks answering one received frame, in order, from a task of
  // its own; never waited for.
  std::function<void(NodeId peer, std::vector<Bytes> acks)> send_answers;
  // The peer's announced capabilities (nothing when it announced none); read
  // only for a channel with a subscriber capability filter.
  std::function<std::optional<CapabilitySet>(NodeId peer)> peer_capabilities;
  const Clock* clock = nullptr;
  // Verified subnet admissions: a peer's subnet is the one its admission on
  // its current session names, never what its tags claim.
  std::shared_ptr<const SubnetAdmissionTable> admissions;
  std::shared_ptr<const SubnetPolicy> subnet_policy;  // its export lists
  // The node's subnet state: its gateway's export rules, when one is
  // installed, come before the policy's lists.
  std::shared_ptr<const SubnetNodeState> subnet;
};

class MembershipArm final : public FrameArm {
 public:
  MembershipArm(MembershipSettings settings, MembershipTables tables);

  // Each event on its own: a refused or undecodable event does not stop the
  // others.
  void on_frame(const DispatchFrame& frame) override;
  // Appends the Ack it answers with, if any, to `answers`.
  void handle_event(NodeId from, ByteSpan event, std::vector<Bytes>& answers);

 private:
  void on_subscribe(NodeId from, const SubscribeMessage& m, std::vector<Bytes>& answers);
  void on_unsubscribe(NodeId from, const UnsubscribeMessage& m, std::vector<Bytes>& answers);
  void on_ack(NodeId from, const AckMessage& m);
  void refuse(std::vector<Bytes>& answers, NodeId from, uint64_t nonce, RejectReason reason);
  void answer(std::vector<Bytes>& answers, NodeId to, uint64_t nonce, bool accepted,
              std::optional<RejectReason> reason);

  MembershipSettings settings_;
  MembershipTables tables_;
};

}  // namespace zev
