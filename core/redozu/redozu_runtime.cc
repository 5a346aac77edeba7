#include "core/redozu/redozu_runtime.h"

#include "platform/log.h"
#include "platform/random.h"
#include "platform/timeout.h"

namespace zev {
namespace {

constexpr const char* kLogRedozuRuntime = "redozu";

}  // namespace

std::unique_ptr<RedoZuRuntime> RedoZuRuntime::start(Runtime& rt, uint64_t this_node, Clock& clock, LoopSinks sinks,
                                                     RedoZuLoop::TickPass tick_pass) {
  const RedoZuConfig config = RedoZuConfig::for_node(this_node);
  std::unique_ptr<RedoZuRuntime> self(
      new RedoZuRuntime(clock, random_u64("redozu: random source failed for the runtime epoch id")));
  if (!sinks.failure_ring) sinks.failure_ring = std::make_shared<FailureRing>();
  self->failure_ring_ = sinks.failure_ring;
  RedoZuEventQueue queue = make_event_queue(config.event_queue_capacity);
  self->handle_ = queue.handle;
  self->loop_ = std::make_shared<RedoZuLoop>(LoopState(config, std::move(sinks), clock), std::move(queue.receiver),
                                             clock, std::move(tick_pass));
  std::shared_ptr<RedoZuLoop> loop = self->loop_;
  self->loop_task_ = spawn(rt, [loop]() -> asio::awaitable<LoopExit> { co_return co_await loop->run(); });
  return self;
}

void RedoZuRuntime::abort_running() {
  if (!loop_task_.valid() || loop_task_.is_finished()) return;
  loop_task_.abort();
  ZEV_LOG_WARN(kLogRedozuRuntime, "RedoZuRuntime dropped without shutdown — aborted in-flight tasks");
}

RedoZuRuntime::~RedoZuRuntime() { abort_running(); }

asio::awaitable<bool> RedoZuRuntime::stop(Duration limit) {
  // A task's result can be taken once: a second stop reports the first.
  if (stop_result_) co_return *stop_result_;
  const Instant deadline = saturating_add(clock_.now(), limit);
  RedoZuHandle producer = handle_;
  asio::awaitable<Result<void, SubmitError>> submit = producer.submit(RedoZuEvent{ShutdownEvent{}});
  auto queued = co_await with_deadline(clock_, deadline, std::move(submit));
  (void)queued;  // a loop that already ended refuses it, which is fine
  const Instant now = clock_.now();
  const Duration left = now < deadline ? deadline - now : Duration::zero();
  auto joined = co_await loop_task_.join_for(left, clock_);
  handle_ = RedoZuHandle();
  stop_result_ = joined.has_value();
  if (!*stop_result_) abort_running();
  co_return *stop_result_;
}

const LoopState* RedoZuRuntime::stopped_state() const {
  if (!loop_task_.valid() || !loop_task_.is_finished()) return nullptr;
  return &loop_->state();
}

}  // namespace zev
