// The node's blob transfer engine: the store whose chunks it serves to peers
// that name their hash, the table of the transfers it awaits as a
// requester, and the bounds on the holder's work. serve_blob_transfer puts
// one in the node's slot; the inbound path hands it requests, reply packets
// and resets.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/redaduduv/awaited_transfers.h"
#include "core/redaduduv/holder_slots.h"
#include "core/redaduduv/transfer_timings.h"
#include "core/redaduduv/transfer_frames.h"
#include "core/redaduduv/zori_blob_store.h"
#include "core/zori/inbound/blob_transfer_arm.h"
#include "platform/clock.h"
#include "platform/runtime_fwd.h"

namespace zev {

class ZoriNode;

inline constexpr uint32_t kReplySendRetries = 64;
inline constexpr Duration kReplyDrainBudget = std::chrono::seconds(30);
inline constexpr Duration kReplyDrainPoll = std::chrono::milliseconds(2);

class BlobTransferEngine final : public BlobTransferService,
                                 public std::enable_shared_from_this<BlobTransferEngine> {
 public:
  BlobTransferEngine(std::weak_ptr<ZoriNode> node, std::shared_ptr<ZoriBlobStore> store, Runtime& rt,
                     std::shared_ptr<TransferStreamIds> ids, HolderBounds bounds = {});

  void on_requests(NodeId from_node, StreamId stream, std::vector<SharedBytes> events) override;
  bool expects_reply(StreamId stream, SessionId session) override;
  void on_reply(StreamId stream, SessionId session, uint64_t seq, std::span<const ByteSpan> events) override;
  void on_reset(StreamId stream, SessionId session, const std::string& why) override;

  AwaitedTransfers& awaited() { return awaited_; }
  uint64_t next_stream_id() { return ids_->next(); }
  const std::shared_ptr<TransferStreamIds>& stream_ids() const { return ids_; }
  const std::shared_ptr<ZoriBlobStore>& store() const { return store_; }
  HolderSlots& holder_slots() { return slots_; }
  // Request events that did not decode.
  uint64_t bad_requests() const { return bad_requests_.load(std::memory_order_relaxed); }
  // Replies whose sending ended (served, refused or failed).
  uint64_t replies_sent() const { return replies_sent_.load(std::memory_order_relaxed); }
  // Replies the requester gave up on (it reset their stream).
  uint64_t replies_cancelled() const { return replies_cancelled_.load(std::memory_order_relaxed); }
  // Replies sent whose wait for the requester's acknowledgements goes on.
  uint64_t drains_running() const { return drains_running_.load(std::memory_order_relaxed); }
  // From now on keeps where each reply's and each fetch's time went, on the
  // node's clock; the same record on every call. Null once the node is gone.
  std::shared_ptr<TransferTimings> record_timings();

 private:
  void start_reply(NodeId requester, StreamId stream, const ByteArray<32>& hash);
  using ReplyKey = std::pair<StreamId, SessionId>;
  // Ends the reply served on `key`; false when none is.
  bool cancel_reply(const ReplyKey& key);

  std::weak_ptr<ZoriNode> node_;
  std::shared_ptr<ZoriBlobStore> store_;
  Runtime* rt_;
  std::shared_ptr<TransferStreamIds> ids_;
  AwaitedTransfers awaited_;
  HolderSlots slots_;
  std::atomic<uint64_t> bad_requests_{0};
  std::atomic<uint64_t> replies_sent_{0};
  std::atomic<uint64_t> drains_running_{0};
  std::atomic<uint64_t> replies_cancelled_{0};
  std::mutex timings_mu_;
  std::shared_ptr<TransferTimings> timings_;  // kept for the engine's life once made
  std::atomic<TransferTimings*> reply_timings_{nullptr};
  // The replies being served, by stream and requester session: a reset
  // from the requester cancels its reply.
  std::mutex replies_mu_;
  std::map<ReplyKey, std::shared_ptr<std::atomic<bool>>> replies_;
};

// Installs a new engine over `store` in the node's slot, replacing the one
// there (whose awaited transfers are not carried over; its stream id
// counter is, so ids never repeat on the node). Raises the node's socket
// receive buffer to kTransferRecvBuffer when it is smaller.
void serve_blob_transfer(const std::shared_ptr<ZoriNode>& node, std::shared_ptr<ZoriBlobStore> store,
                         HolderBounds bounds = {});
// The node's engine, or null.
std::shared_ptr<BlobTransferEngine> installed_blob_engine(const ZoriNode& node);
// Puts `service` (null: none) in the node's slot, waiting for the packets
// being handed to the one it replaces.
void set_blob_transfer_service(ZoriNode& node, std::shared_ptr<BlobTransferService> service);

// One reply, from opening the stream to closing it: the header and the
// slices of the chunk read from `store` (NotFound when it cannot be read
// intact), then the wait for the requester's acknowledgements. `sent` runs
// once the sending is over, before the drain; `drained` last, however the
// reply ended. With `timings` the reply's time split is added there. Once
// `cancelled` is set (the requester reset the stream) sending stops and the
// stream closes without waiting for acknowledgements.
asio::awaitable<void> serve_blob_request(std::shared_ptr<ZoriNode> node, std::shared_ptr<ZoriBlobStore> store,
                                         NodeId requester, StreamId stream, ByteArray<32> hash,
                                         std::function<void()> sent, std::function<void()> drained = {},
                                         TransferTimings* timings = nullptr,
                                         std::shared_ptr<const std::atomic<bool>> cancelled = nullptr);

}  // namespace zev
