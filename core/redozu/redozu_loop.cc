/*
 * Drives LoopState from one coroutine that waits for an event or the next tick. Each pass either
 * applies one event, or runs tick() and then drains up to kPostTickDrainLimit events without
 * waiting. Every return from run() goes through exit(), which closes the receiver, so a loop
 * object serves for one run.
 */
#include "core/redozu/redozu_loop.h"

#include <optional>

#include "platform/log.h"
#include "platform/timeout.h"

namespace zev {
namespace {

constexpr const char* kLogRedozuEventLoop = "redozu";

}  // namespace

RedoZuLoop::RedoZuLoop(LoopState state, BoundedReceiver<RedoZuEvent> events, Clock& clock, TickPass tick_pass)
    : state_(std::move(state)), events_(std::move(events)), clock_(clock), tick_pass_(std::move(tick_pass)) {}

// Tick is applied before the pass, so the pass works on the state it leaves behind. The count
// rises even when no pass was given.
void RedoZuLoop::tick() {
  state_.apply(TickEvent{});
  ++reconcile_count_;
  if (tick_pass_) tick_pass_(state_);
}

LoopExit RedoZuLoop::exit(LoopExit why) {
  const char* text = "RedoZuLoop exiting — Shutdown event received";
  switch (why) {
    case LoopExit::ShutdownReceived: break;
    case LoopExit::HandlesDropped: text = "RedoZuLoop exiting — all handles dropped"; break;
    case LoopExit::ShutdownDrainedPostTick: text = "RedoZuLoop exiting — Shutdown drained post-tick"; break;
    case LoopExit::HandlesDroppedPostTick:
      text = "RedoZuLoop exiting — all handles dropped (drained post-tick)";
      break;
  }
  ZEV_LOG_DEBUG(kLogRedozuEventLoop, text, log_field("reconcile_count", reconcile_count_));
  // The loop object may outlive its task; producers must see it gone now.
  events_.close();
  return why;
}

asio::awaitable<LoopExit> RedoZuLoop::run() {
  const RedoZuConfig& cfg = state_.config();
  ZEV_LOG_DEBUG(kLogRedozuEventLoop, "RedoZuLoop starting", log_field("this_node", log_hex(cfg.this_node)),
                log_field("tick_interval_ms",
                          static_cast<uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(cfg.tick_interval).count())),
                log_field("event_queue_capacity", cfg.event_queue_capacity),
                log_field("action_queue_capacity", cfg.action_queue_capacity));
  Instant next_tick = saturating_add(clock_.now(), cfg.tick_interval);
  for (;;) {
    // A due tick goes first: with_deadline reports it before taking an event.
    asio::awaitable<std::optional<RedoZuEvent>> next_event = events_.recv();
    auto got = co_await with_deadline(clock_, std::optional<Instant>(next_tick), std::move(next_event));
    if (!got) {
      tick();
      // Missed ticks are skipped: the next one is a full interval after this.
      next_tick = saturating_add(next_tick, cfg.tick_interval);
      const Instant now = clock_.now();
      // With 250 ms ticks, one due at 250 and finished at 260 is followed by 500. Finished at 600,
      // it finds 500 already past, and the next is 850.
      if (next_tick <= now) next_tick = saturating_add(now, cfg.tick_interval);
      for (size_t drained = 0; drained < kPostTickDrainLimit; ++drained) {
        auto ready = events_.try_recv();
        if (!ready) {
          // An empty queue just ends the drain and the loop goes back to waiting; only a closed
          // one ends the task.
          if (ready.error() == TryRecvError::Closed) co_return exit(LoopExit::HandlesDroppedPostTick);
          break;
        }
        if (std::holds_alternative<ShutdownEvent>(*ready)) co_return exit(LoopExit::ShutdownDrainedPostTick);
        state_.apply(*ready);
      }
      continue;
    }
    std::optional<RedoZuEvent> event = std::move(*got);
    // The deadline did not pass, yet there is no event: the queue is closed and drained.
    if (!event) co_return exit(LoopExit::HandlesDropped);
    if (std::holds_alternative<ShutdownEvent>(*event)) co_return exit(LoopExit::ShutdownReceived);
    state_.apply(*event);
  }
}

}  // namespace zev
