#include "core/compute/migration_sender.h"

#include <utility>

#include "core/zori/node.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/saturating.h"
#include "wire/stream.h"

// g++ 12 pairs asio's aligned coroutine-frame new with the sized delete
// wrongly once inlining reaches this frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

constexpr std::string_view kMigrationSendTarget = "compute.migration.send";
// Attempts of one retrying send before the stall budget is checked again.
constexpr uint32_t kMigrationSendRetries = 8;

constexpr StreamSettings kMigrationStreamSettings{kControlStreamWindow, 1, true, false};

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

std::optional<Bytes> MigrationStreamSender::next(NodeId peer, uint64_t task) {
  std::lock_guard hold(lock_);
  auto it = outboxes_.find(peer);
  if (it == outboxes_.end() || it->second.task != task) return std::nullopt;
  std::deque<Queued>& queue = it->second.messages;
  while (!queue.empty()) {
    Queued& front = queue.front();
    if (!front.run) {
      Bytes m = std::move(front.message);
      queue.pop_front();
      return m;
    }
    if (std::optional<Bytes> m = front.run->next()) return m;
    queue.pop_front();
  }
  outboxes_.erase(it);
  return std::nullopt;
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
    std::optional<Bytes> message = next(peer, task);
    if (!message) co_return;
    std::shared_ptr<ZoriNode> node = node_.lock();
    if (!node) {
      drop(peer, task);
      co_return;
    }
    auto sending = send_one(std::move(node), peer, task, handle, *message);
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

asio::awaitable<bool> MigrationStreamSender::send_one(std::shared_ptr<ZoriNode> node, NodeId peer, uint64_t task,
                                                      std::optional<StreamHandle>& handle, const Bytes& message) {
  const Instant give_up = saturating_add(node->clock().now(), kMigrationSendStall);
  bool reopened = false;
  const ByteSpan events[] = {ByteSpan(message)};
  const std::span<const ByteSpan> one(events);
  for (;;) {
    if (!handle) {
      Result<StreamHandle, AdapterError> opened = open_reply_stream(*node, peer, kMigrationStream,
                                                                    kMigrationStreamSettings);
      if (!opened.ok()) co_return false;
      handle = opened.value();
    }
    auto sending = stream_send_with_retry(node, *handle, one, kMigrationSendRetries);
    auto sent = co_await std::move(sending);
    if (sent.ok()) co_return true;
    // A forgotten peer's message is not sent on to a later session.
    if (!current(peer, task)) co_return false;
    switch (sent.error().kind()) {
      case StreamError::Kind::WouldBlock:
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
}

}  // namespace zev
