// Migration messages on a reliable stream of their own to each peer: kept
// in order across the lists given, retransmitted when lost and paced by the
// peer's window, so one lost datagram does not stall a move until it
// expires.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/redaduduv/reply_stream.h"
#include "core/zori/egress/retained_packet.h"
#include "core/zori/inbound/migration_arm.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "wire/shared_bytes.h"
#include "wire/packet.h"

namespace zev {

class ZoriNode;
class Runtime;

// A peer that gives no room on the stream for this long loses what is still
// queued for it; the handler's stall expiry ends its migrations.
inline constexpr Duration kMigrationSendStall = std::chrono::seconds(60);

class MigrationStreamSender final : public MigrationSender,
                                    public std::enable_shared_from_this<MigrationStreamSender> {
 public:
  MigrationStreamSender(std::weak_ptr<ZoriNode> node, Runtime& rt) : node_(std::move(node)), rt_(&rt) {}

  // Queues `messages` behind what the peer still has queued; one task per
  // peer empties its queue.
  void send(NodeId peer, std::vector<Bytes> messages) override;
  // The run's messages are made as the stream takes them, a window's worth
  // at a time.
  void send_run(NodeId peer, std::shared_ptr<MigrationMessageRun> run) override;
  void forget(NodeId peer) override;
  // Messages not yet handed to a stream, over all peers (a run's counted as
  // it may still make them).
  size_t queued() const;

 private:
  // A message, or a run in its place.
  struct Queued {
    Bytes message;
    std::shared_ptr<MigrationMessageRun> run;
  };
  struct Outbox {
    std::deque<Queued> messages;
    // The task emptying the queue; a task whose number is no longer here
    // (the peer was forgotten) stops.
    uint64_t task = 0;
  };

  asio::awaitable<void> drain(NodeId peer, uint64_t task);
  // Hands `batch` to the stream in order, one message a packet; false when
  // the messages are to be dropped.
  asio::awaitable<bool> send_batch(std::shared_ptr<ZoriNode> node, NodeId peer, uint64_t task,
                                   std::optional<StreamHandle>& handle, std::span<const SharedBytes> batch);
  // Queues `items` and starts the peer's task when none runs.
  void enqueue(NodeId peer, std::vector<Queued> items);
  // The peer's next messages for `task`, up to about a window of the
  // stream's credit (at least one); none ends the task.
  std::vector<SharedBytes> next_batch(NodeId peer, uint64_t task);
  bool current(NodeId peer, uint64_t task) const;
  void drop(NodeId peer, uint64_t task);

  std::weak_ptr<ZoriNode> node_;
  Runtime* rt_;
  mutable std::mutex lock_;
  std::map<NodeId, Outbox> outboxes_;
  uint64_t tasks_ = 0;
};

}  // namespace zev
