// The supervisor's settings, its bounded event queue, and the handle through
// which producers outside the loop reach it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/redozu/supervisor_state.h"
#include "platform/channel.h"
#include "platform/result.h"

namespace zev {

// Built once and read by the loop and the executor, each from its own copy.
struct RedoZuConfig {
  uint64_t this_node = 0;
  uint64_t event_queue_capacity = 1024;
  uint64_t action_queue_capacity = 1024;
  Duration replica_pull_spacing = std::chrono::milliseconds(250);
  Duration replica_cooldown = std::chrono::seconds(60);
  uint64_t saturation_high_watermark = 1000;
  uint64_t saturation_low_watermark = 200;
  uint32_t blob_migrations_per_second = 10;
  uint32_t max_defer_count = 1;
  Duration rebalance_cooldown = std::chrono::seconds(300);
  Duration score_refresh_interval = std::chrono::seconds(30);
  float score_floor = 0.5f;
  float min_score_gain = 0.2f;
  float migration_cost_weight = 0.1f;
  Duration tick_interval = std::chrono::milliseconds(250);
  Duration rtt_avoid_threshold = std::chrono::milliseconds(250);
  Duration avoid_ttl = std::chrono::seconds(300);
  Duration default_drain_deadline = std::chrono::seconds(600);
  Duration recovery_hold = std::chrono::seconds(300);

  static RedoZuConfig for_node(uint64_t this_node) {
    RedoZuConfig c;
    c.this_node = this_node;
    return c;
  }
};

enum class SubmitErrorKind : uint8_t { LoopClosed, QueueFull };

struct SubmitError {
  SubmitErrorKind kind = SubmitErrorKind::LoopClosed;
  std::optional<RedoZuEvent> event;  // handed back when there was one to give

  // "loop_closed", "queue_full".
  std::string_view code() const;
  // "RedoZU loop has exited", "RedoZU source channel at capacity — back off + retry".
  std::string_view message() const;
};

// The producer side of the event queue. Every copy counts as a producer; when
// the last is gone the loop sees the queue closed.
class RedoZuHandle {
 public:
  RedoZuHandle() = default;  // connected to nothing: every submit is LoopClosed
  explicit RedoZuHandle(BoundedSender<RedoZuEvent> sender) : sender_(std::move(sender)) {}
  RedoZuHandle(const RedoZuHandle&) = default;
  // A moved-from handle is connected to nothing.
  RedoZuHandle(RedoZuHandle&& o) noexcept : sender_(std::move(o.sender_)) { o.sender_.reset(); }
  RedoZuHandle& operator=(RedoZuHandle o) noexcept {
    std::swap(sender_, o.sender_);
    return *this;
  }

  // Waits for a free slot; fails only when the loop has exited.
  asio::awaitable<Result<void, SubmitError>> submit(RedoZuEvent event);
  // Never waits: QueueFull or LoopClosed hand the event back.
  Result<void, SubmitError> try_submit(RedoZuEvent event);

 private:
  std::optional<BoundedSender<RedoZuEvent>> sender_;
};

struct RedoZuEventQueue {
  RedoZuHandle handle;
  BoundedReceiver<RedoZuEvent> receiver;
};
RedoZuEventQueue make_event_queue(uint64_t capacity);

}  // namespace zev
