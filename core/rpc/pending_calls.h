// The caller's side below the call: each service's request and reply
// channels, the table of pending calls, and the fold of every event that
// arrives on a reply channel, with reassembly of fragmented responses under
// one node-wide memory budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "wire/packet.h"
#include "wire/shared_bytes.h"
#include "core/rpc/call_cancel_registry.h"
#include "core/rpc/rpc_call_error.h"
#include "core/rpc/rpc_codec.h"
#include "platform/oneshot.h"
#include "platform/result.h"
#include "platform/sharded_map.h"

namespace zev {

struct FragmentView;

struct ServiceChannels {
  ChannelName request;
  ChannelName reply;  // bound to this node's own origin
  ChannelHash request_hash;
  uint64_t request_key = 0;  // request hash with the publication bit
  ChannelHash reply_hash;
};

// Service name to its channels; at most kCapacity cached, never evicted.
class ServiceChannelCache {
 public:
  static constexpr size_t kCapacity = 256;

  // An invalid name: NoRoute "invalid service name: {}" or
  // "invalid reply channel name: {}".
  Result<std::shared_ptr<const ServiceChannels>, RpcCallError> resolve(const std::string& service,
                                                                       OriginHash own,
                                                                       NodeId target);
  size_t size() const { return cache_.size(); }

 private:
  ShardedMap<std::string, std::shared_ptr<const ServiceChannels>> cache_;
};

// One assembly's buffer: a region of the answer's size begun at `data`.
struct ReassemblyBuffer {
  SlabWriter writer{0};
  uint8_t* data = nullptr;
};

// Large assembly buffers kept for the next answers once their callers let
// the bytes go. Freed together, they went back to the kernel and every page
// of the next answers was faulted in again. Smaller ones come and go through
// the allocator's heap, which keeps them. Those kept and those still held by
// callers together stay within ReassemblyBudget::kLimit, like the budget.
class ReassemblyBuffers {
 public:
  static constexpr size_t kMinKept = 131'072;
  // New buffers are rounded up to this, so answers of about one size share.
  static constexpr size_t kGrain = 65'536;

  // A kept buffer nobody holds any more, at most half as large again as
  // `total`, else a new one.
  ReassemblyBuffer take(size_t total);
  // The buffer of a finished or dropped assembly; the answer's bytes may
  // still be held by its caller.
  void give_back(ReassemblyBuffer buffer);
  uint64_t kept_bytes() const;

 private:
  mutable std::mutex mu_;
  std::vector<ReassemblyBuffer> kept_;  // oldest first
  uint64_t kept_bytes_ = 0;
};

// Bytes reserved by the assemblies in progress on the node, and the buffers
// they leave for the next ones.
class ReassemblyBudget {
 public:
  static constexpr uint64_t kLimit = 8'388'608;

  bool reserve(uint64_t n);
  void release(uint64_t n);
  uint64_t reserved() const { return reserved_.load(std::memory_order_acquire); }
  ReassemblyBuffers& buffers() { return buffers_; }

 private:
  std::atomic<uint64_t> reserved_{0};
  ReassemblyBuffers buffers_;
};

// One fragmented response being put back together; its reservation goes
// back with it.
class ResponseAssembly {
 public:
  ResponseAssembly(ReassemblyBudget& budget, uint32_t total);
  ~ResponseAssembly();
  ResponseAssembly(ResponseAssembly&& o) noexcept;
  ResponseAssembly& operator=(ResponseAssembly&&) = delete;
  ResponseAssembly(const ResponseAssembly&) = delete;

  uint32_t total() const { return total_; }

 private:
  friend struct Reassembler;
  ReassemblyBudget* budget_;
  uint32_t total_;
  // The whole encoding, written in place and handed out without a copy.
  ReassemblyBuffer buffer_;
  std::vector<uint8_t> received_;
  size_t remaining_;
};

struct Reassembly {
  enum class State : uint8_t { Pending, Complete, Failed };
  State state = State::Pending;
  RpcResponse response;  // Complete
  std::string reason;    // Failed
};

// Folds one decoded response into the call's assembly slot.
Reassembly reassemble_response(std::optional<ResponseAssembly>& slot, ReassemblyBudget& budget,
                               RpcResponse response);
// The same for a fragment read in place: what reassemble_response does
// with that fragment decoded.
Reassembly reassemble_fragment(std::optional<ResponseAssembly>& slot, ReassemblyBudget& budget,
                               const FragmentView& fragment);

class PendingCallTable {
 public:
  static constexpr size_t kSweepExamined = 64;

  // The call's response arrives on the receiver; `waker` is woken after it
  // has been sent and when the entry goes. An entry under the same id is
  // replaced.
  OneshotReceiver<RpcResponse> register_call(uint64_t call_id, NodeId target, SessionId session,
                                             std::shared_ptr<CancelNotifier> waker);
  // Removes the entry: its receiver sees the channel closed.
  void deregister_call(uint64_t call_id);
  // One event of a reply channel, delivered by `from_node` on `session`.
  void fold_client_event(const SharedBytes& event, NodeId from_node, SessionId session);

  // Whether a call to `target` written on `session` waits for its answer.
  bool waits_on(NodeId target, SessionId session) const;

  size_t size() const { return calls_.size(); }
  ReassemblyBudget& budget() { return budget_; }

 private:
  struct PendingCall {
    NodeId target = 0;
    SessionId session = 0;
    std::optional<ResponseAssembly> assembly;
    OneshotSender<RpcResponse> responder;
    std::shared_ptr<CancelNotifier> waker;
  };
  void sweep();

  ShardedMap<uint64_t, std::shared_ptr<PendingCall>> calls_;
  ReassemblyBudget budget_;
};

}  // namespace zev
