// The arms of the frame dispatcher: one handler per subprotocol id of the
// table, installed by the subsystem that owns the id. An id whose arm is not
// installed is dropped like an unknown one.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/identity/entity.h"
#include "core/zori/peer_addr.h"
#include "core/zori/subprotocol_table.h"
#include "wire/packet.h"
#include "wire/shared_bytes.h"

namespace zev {

class PeerSession;
struct DispatchContext;
struct InboundPacket;

// One opened packet as its arm sees it.
struct DispatchFrame {
  const PacketHeader& header;
  const PeerAddr& source;
  // The plaintext; events are slices of it. An arm that keeps an event keeps
  // a slice (shared, no copy).
  const SharedBytes& payload;
  NodeId from_node;
  const std::shared_ptr<PeerSession>& session;
  DispatchContext& node;
  bool pre_ordered;  // released from the in-order hold
  // The packet as received, for an arm that runs the stream gate itself.
  const InboundPacket* packet = nullptr;

  // The packet's events in order: at most the header's event count, cut at
  // the first length that overruns the payload.
  EventReader events() const { return EventReader(payload.span(), header.event_count); }
  // An event as a shared slice of the payload.
  SharedBytes keep(ByteSpan event) const {
    return payload.slice(static_cast<size_t>(event.data() - payload.data()), event.size());
  }
};

class FrameArm {
 public:
  virtual ~FrameArm() = default;
  // Runs inline on the receive path: anything that waits is spawned.
  virtual void on_frame(const DispatchFrame& frame) = 0;
};

class FrameArms {
 public:
  // Installs (or replaces) the arm of a table id; false for an id the table
  // has no arm slot for.
  bool install(SubprotocolId id, std::shared_ptr<FrameArm> arm);
  // The installed arm of a slot, or null. Lock-free: arms are kept alive by
  // this table until it is destroyed.
  FrameArm* get(uint8_t slot) const { return slots_[slot].load(std::memory_order_acquire); }

 private:
  std::array<std::atomic<FrameArm*>, kArmSlots> slots_{};
  std::mutex mu_;
  std::vector<std::shared_ptr<FrameArm>> owned_;
};

}  // namespace zev
