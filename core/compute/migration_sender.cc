#include "core/compute/migration_sender.h"

#include <utility>

#include "core/zori/node.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/saturating.h"
#include "wire/stream.h"

// g++ 12 pairs asio's aligned coroutine-frame new with the sized delete
// wrongly once inlining reaches this frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

constexpr std::string_view kMigrationSendTarget = "compute.migration.send";
// Attempts of one retrying send before the stall budget is checked again.
constexpr uint32_t kMigrationSendRetries = 8;

constexpr StreamSettings kMigrationStreamSettings{kControlStreamWindow, 1, true, false};
// Messages taken from the queue for one send: about the stream's window, so
// a grant's worth of room leaves as one batched send and a forgotten peer's
// queue stops within a window.
constexpr size_t kMigrationSendBatchBytes = kControlStreamWindow;

}  // namespace

void MigrationStreamSender::send(NodeId peer, std::vector<Bytes> messages) {
  std::vector<Queued> items;
  items.reserve(messages.size());
  for (Bytes& m : messages) items.push_back(Queued{std::move(m), nullptr});
  enqueue(peer, std::move(items));
}

void MigrationStreamSender::send_run(NodeId peer, std::shared_ptr<MigrationMessageRun> run) {
  if (!run) return;
  std::vector<Queued> items;
  items.push_back(Queued{{}, std::move(run)});
  enqueue(peer, std::move(items));
}

void MigrationStreamSender::enqueue(NodeId peer, std::vector<Queued> items) {
  if (items.empty()) return;
  uint64_t task = 0;
  {
    std::lock_guard hold(lock_);
    Outbox& box = outboxes_[peer];
    for (Queued& m : items) box.messages.push_back(std::move(m));
    if (box.task != 0) return;
    box.task = task = ++tasks_;
  }
  spawn(*rt_, [self = shared_from_this(), peer, task]() -> asio::awaitable<void> {
    auto draining = self->drain(peer, task);
    co_await std::move(draining);
  });
}

void MigrationStreamSender::forget(NodeId peer) {
  std::lock_guard hold(lock_);
  outboxes_.erase(peer);
}

size_t MigrationStreamSender::queued() const {
  std::lock_guard hold(lock_);
  size_t n = 0;
  for (const auto& [peer, box] : outboxes_) {
    for (const Queued& q : box.messages) n += q.run ? q.run->remaining() : 1;
  }
  return n;
}

std::vector<SharedBytes> MigrationStreamSender::next_batch(NodeId peer, uint64_t task) {
  std::vector<SharedBytes> batch;
  size_t bytes = 0;
  std::lock_guard hold(lock_);
  auto it = outboxes_.find(peer);
  if (it == outboxes_.end() || it->second.task != task) return batch;
  std::deque<Queued>& queue = it->second.messages;
  while (!queue.empty() && bytes < kMigrationSendBatchBytes) {
    Queued& front = queue.front();
    if (!front.run) {
      batch.push_back(SharedBytes::copy_of(front.message));
      queue.pop_front();
    } else if (std::optional<SharedBytes> m = front.run->next()) {
      batch.push_back(std::move(*m));
    } else {
      queue.pop_front();
      continue;
    }
    bytes += batch.back().size() + kStreamEventOverhead;
  }
  if (batch.empty()) outboxes_.erase(it);
  return batch;
}

bool MigrationStreamSender::current(NodeId peer, uint64_t task) const {
  std::lock_guard hold(lock_);
  auto it = outboxes_.find(peer);
  return it != outboxes_.end() && it->second.task == task;
}

void MigrationStreamSender::drop(NodeId peer, uint64_t task) {
  std::lock_guard hold(lock_);
  auto it = outboxes_.find(peer);
  if (it != outboxes_.end() && it->second.task == task) outboxes_.erase(it);
}

asio::awaitable<void> MigrationStreamSender::drain(NodeId peer, uint64_t task) {
  std::optional<StreamHandle> handle;
  for (;;) {
    const std::vector<SharedBytes> batch = next_batch(peer, task);
    if (batch.empty()) co_return;
    std::shared_ptr<ZoriNode> node = node_.lock();
    if (!node) {
      drop(peer, task);
      co_return;
    }
    auto sending = send_batch(std::move(node), peer, task, handle, batch);
    const bool sent = co_await std::move(sending);
    if (!sent) {
      if (current(peer, task)) {
        ZEV_LOG_WARN(kMigrationSendTarget, "migration messages to a peer dropped: no stream room or no session",
                     log_field("peer", log_hex(peer)));
      }
      drop(peer, task);
      co_return;
    }
  }
}

asio::awaitable<bool> MigrationStreamSender::send_batch(std::shared_ptr<ZoriNode> node, NodeId peer, uint64_t task,
                                                        std::optional<StreamHandle>& handle,
                                                        std::span<const SharedBytes> batch) {
  // The stall budget and the one reopen count from the last message that
  // left, as they did when each message was sent alone.
  Instant give_up = saturating_add(node->clock().now(), kMigrationSendStall);
  bool reopened = false;
  size_t done = 0;
  while (done < batch.size()) {
    if (!handle) {
      Result<StreamHandle, AdapterError> opened = open_reply_stream(*node, peer, kMigrationStream,
                                                                    kMigrationStreamSettings);
      if (!opened.ok()) co_return false;
      handle = opened.value();
    }
    auto sending = stream_send_each_with_retry(node, *handle, batch.subspan(done), kMigrationSendRetries);
    const StreamSendOutcome sent = co_await std::move(sending);
    done += sent.sent;
    if (sent.status.ok()) co_return true;
    if (sent.sent > 0) {
      give_up = saturating_add(node->clock().now(), kMigrationSendStall);
      reopened = false;
    }
    // A forgotten peer's message is not sent on to a later session.
    if (!current(peer, task)) co_return false;
    switch (sent.status.error().kind()) {
      case StreamError::Kind::WouldBlock:
      // Some left, then the peer granted nothing for the stream's budget.
      case StreamError::Kind::Transport:
        if (node->clock().now() >= give_up) co_return false;
        break;
      case StreamError::Kind::NotConnected:
      case StreamError::Kind::SessionReplaced:
        // A new session gets a stream of its own, once per message.
        if (reopened) co_return false;
        reopened = true;
        handle.reset();
        break;
      default:
        co_return false;
    }
  }
  co_return true;
}

}  // namespace zev

#pragma GCC diagnostic pop
