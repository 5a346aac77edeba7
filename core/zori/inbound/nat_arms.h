// The frame dispatcher's arms for the reflex (0x0D00) and rendezvous
// (0x0D01) subprotocols: each hands the packet's events, with the session
// peer that sent them, to the NAT traversal code.
#pragma once

#include "core/nat/nat_traversal.h"
#include "core/zori/frame_arms.h"

namespace zev {

class ReflexArm final : public FrameArm {
 public:
  explicit ReflexArm(NatNode node) : node_(std::move(node)) {}
  void on_frame(const DispatchFrame& frame) override;

 private:
  NatNode node_;
};

class RendezvousArm final : public FrameArm {
 public:
  explicit RendezvousArm(NatNode node) : node_(std::move(node)) {}
  void on_frame(const DispatchFrame& frame) override;

 private:
  NatNode node_;
};

}  // namespace zev
