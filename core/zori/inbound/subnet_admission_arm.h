// The 0x0A02 arm: subnet admission legs. Requests start a verifier task
// when the peer is not locked out and one of the node's admission permits
// is free (taking it never waits); otherwise they are dropped unanswered.
// Replies go to the client leg that asked that very node.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "core/identity/entity.h"
#include "core/identity/identity_proof.h"
#include "core/subnet/admission_verifier.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/frame_arms.h"
#include "platform/result.h"

namespace zev {

class Runtime;

struct SubnetAdmissionArmTables {
  std::weak_ptr<SubnetNodeState> state;
  std::shared_ptr<SubnetVerifierHost> host;
  // Refusals a peer earns are counted here; a locked-out peer is not heard.
  std::shared_ptr<AuthFailureGate> strikes;
  // Sends one reply leg; awaited by the verifier task, a failure is dropped.
  std::function<asio::awaitable<void>(NodeId, Bytes)> send_reply;
  Runtime* runtime = nullptr;
  EntityId own;
};

class SubnetAdmissionArm final : public FrameArm {
 public:
  explicit SubnetAdmissionArm(SubnetAdmissionArmTables tables) : tables_(std::move(tables)) {}
  void on_frame(const DispatchFrame& frame) override;
  // One event, as on_frame handles each.
  void on_event(NodeId from, ByteSpan event);

 private:
  SubnetAdmissionArmTables tables_;
};

}  // namespace zev
