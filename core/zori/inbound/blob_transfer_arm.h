// The node's slot for its blob transfer engine, and the 0x1100 arm that
// hands it the requests of session peers. The engine also gets the reply
// packets of the transfers it awaits (from the channel-data arm) and the
// resets of their streams (from stream control). Without an engine every
// one of them is dropped silently.
#pragma once

#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/identity/entity.h"
#include "core/zori/frame_arms.h"
#include "platform/bytes.h"
#include "wire/packet.h"
#include "wire/shared_bytes.h"

namespace zev {

// The holder's side of a transfer stream: opened when the request arrives,
// before the receive gate would open it with its own default window.
inline constexpr uint32_t kBlobReplyStreamWindow = 256'000;
// The requester's side.
inline constexpr uint32_t kBlobRequestStreamWindow = 65'536;

class BlobTransferService {
 public:
  virtual ~BlobTransferService() = default;
  // The events of one 0x1100 packet from a known peer. Runs on the receive
  // path: anything that waits is spawned.
  virtual void on_requests(NodeId from_node, StreamId stream, std::vector<SharedBytes> events) = 0;
  // Whether a packet on transfer stream `stream` from `session` may pass
  // the receive gate: a transfer awaits it from that session. Anything else
  // is dropped before the gate, which would open a stream for it that
  // nothing ever closes.
  virtual bool expects_reply(StreamId stream, SessionId session) = 0;
  // One packet on a transfer stream, with the session it arrived on.
  virtual void on_reply(StreamId stream, SessionId session, uint64_t seq,
                        std::span<const ByteSpan> events) = 0;
  // The peer of `session` gave the transfer stream up.
  virtual void on_reset(StreamId stream, SessionId session, const std::string& why) = 0;
};

// Held shared while a packet is handed over, so installing or removing an
// engine waits for the packets in progress.
class BlobTransferServiceSlot {
 public:
  void set(std::shared_ptr<BlobTransferService> service);
  std::shared_ptr<BlobTransferService> get() const;
  // Runs `fn` with the engine under the read lock; false when none.
  template <class F>
  bool with(F&& fn) const {
    std::shared_lock lock(mu_);
    if (!service_) return false;
    fn(*service_);
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<BlobTransferService> service_;
};

class BlobTransferArm final : public FrameArm {
 public:
  explicit BlobTransferArm(std::shared_ptr<BlobTransferServiceSlot> slot) : slot_(std::move(slot)) {}
  void on_frame(const DispatchFrame& frame) override;

 private:
  std::shared_ptr<BlobTransferServiceSlot> slot_;
};

}  // namespace zev
