// The supervisor loop: the one task that owns the LoopState. It applies
// events from the bounded queue one at a time and, every tick, applies Tick
// and runs the tick pass; a bounded drain after each tick keeps a flood of
// events from starving the next one.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>

#include "core/redozu/loop_state.h"
#include "platform/channel.h"
#include "platform/clock.h"

namespace zev {

// Events applied after a tick before the loop waits again.
inline constexpr size_t kPostTickDrainLimit = 32;

enum class LoopExit : uint8_t {
  ShutdownReceived,
  HandlesDropped,
  ShutdownDrainedPostTick,
  HandlesDroppedPostTick,
};

class RedoZuLoop {
 public:
  // The rest of the tick pass after Tick is applied: probes, reconcile and
  // the snapshot. Runs on the loop's task.
  using TickPass = std::function<void(LoopState&)>;

  RedoZuLoop(LoopState state, BoundedReceiver<RedoZuEvent> events, Clock& clock, TickPass tick_pass = {});

  // The task body; returns how it ended, after logging it.
  asio::awaitable<LoopExit> run();

  const LoopState& state() const { return state_; }
  LoopState& state() { return state_; }
  uint64_t reconcile_count() const { return reconcile_count_; }

 private:
  void tick();
  LoopExit exit(LoopExit why);

  LoopState state_;
  BoundedReceiver<RedoZuEvent> events_;
  Clock& clock_;
  TickPass tick_pass_;
  uint64_t reconcile_count_ = 0;
};

}  // namespace zev
