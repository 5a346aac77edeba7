// The 0x0F00 arm: mesh-database frames from session peers, each handed to
// the node's ZoriDbServer when one is installed. Nothing is answered here;
// a frame the server refuses is logged at DEBUG and the next one taken.
#pragma once

#include <memory>
#include <shared_mutex>

#include "core/identity/entity.h"
#include "core/zori/frame_arms.h"
#include "core/zori/zori_db_frame_error.h"
#include "platform/result.h"
#include "wire/shared_bytes.h"

namespace zev {

// The node's mesh-database server, installed at run time.
class ZoriDbServer {
 public:
  virtual ~ZoriDbServer() = default;
  // One frame from a session peer; runs on the receive path, so anything
  // that waits is spawned.
  virtual Status<ZoriDbFrameError> on_frame(NodeId from_node, SharedBytes frame) = 0;
};

// The node's server slot. The arm holds it shared while it walks a packet,
// so installing or removing a server waits for packets in progress.
struct ZoriDbServerSlot {
  mutable std::shared_mutex mu;
  std::shared_ptr<ZoriDbServer> server;
};

class MeshDbArm final : public FrameArm {
 public:
  explicit MeshDbArm(std::shared_ptr<ZoriDbServerSlot> slot) : slot_(std::move(slot)) {}
  void on_frame(const DispatchFrame& frame) override;

 private:
  std::shared_ptr<ZoriDbServerSlot> slot_;
};

}  // namespace zev
